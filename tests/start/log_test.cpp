#include "log.hpp"
#include "text.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <gtest/gtest.h>

#include "support.hpp"

namespace tarvex::log {
namespace {

TEST(LogFilter, ReadsOnlyWholeValidValues) {
    for (const char* text : {"info", "off", "trace", "DEBUG", "tarvex_desktop=debug", "info,tarvex_desktop=debug",
                             "info,tarvex_desktop=debug,tarvex_desktop_core=debug", "warn, tarvex_desktop::net = trace",
                             "a::b=off,a=trace"})
        EXPECT_TRUE(Filter::parse(text).has_value()) << text;
    for (const char* text : {"", ",", "info,", "verbose", "info,bogus", "=info", "tarvex desktop=info", "a=b=info",
                             "tarvex_desktop=", "tarvex-desktop=info", "info;warn", "tarvex_desktop:=warn",
                             "tarvex_desktop:net=info", "tarvex_desktop:::net=info", "::net=info", "a::=info"})
        EXPECT_FALSE(Filter::parse(text).has_value()) << text;
}

TEST(LogFilter, TheLongestMatchingTargetDecides) {
    const Filter filter = *Filter::parse("warn,tarvex_desktop=debug,tarvex_desktop::net=error,other=off");
    struct Case {
        Level level;
        const char* target;
        bool passes;
    };
    const Case cases[] = {
        {Level::Warn, "somewhere", true},
        {Level::Info, "somewhere", false},
        {Level::Debug, "tarvex_desktop", true},
        {Level::Trace, "tarvex_desktop", false},
        {Level::Debug, "tarvex_desktop::config", true},
        {Level::Warn, "tarvex_desktop::net", false},
        {Level::Error, "tarvex_desktop::net::tls", true},
        {Level::Debug, "tarvex_desktop::network", true},  // a module of its own, under tarvex_desktop
        {Level::Info, "tarvex_desktop_core", false},      // not below tarvex_desktop: the bare level
        {Level::Warn, "tarvex_desktop_core", true},
        {Level::Error, "other", false},
        {Level::Error, "other::inner", false},
        {Level::Error, "otherwise", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(filter.enabled(c.level, c.target), c.passes) << c.target << " " << static_cast<int>(c.level);

    // Without a bare level, a target that no directive covers logs nothing; a later directive
    // for the same target replaces an earlier one.
    const Filter only = *Filter::parse("tarvex_desktop=trace,tarvex_desktop=info");
    EXPECT_FALSE(only.enabled(Level::Error, "other"));
    EXPECT_TRUE(only.enabled(Level::Info, "tarvex_desktop::net"));
    EXPECT_FALSE(only.enabled(Level::Debug, "tarvex_desktop::net"));
    EXPECT_FALSE(Filter::parse("off")->enabled(Level::Error, "tarvex_desktop"));
}

TEST(LogRecord, HasTheTimeTheLevelTheTargetAndTheMessage) {
    // 2026-03-01T09:05:07.123456Z
    const std::int64_t micros = 1772355907LL * 1'000'000 + 123456;
    EXPECT_EQ(format_record(Level::Info, "tarvex_desktop::net", "connected to x", micros, false),
              "2026-03-01T09:05:07.123456Z  INFO tarvex_desktop::net: connected to x\n");
    EXPECT_EQ(format_record(Level::Error, "t", "m", 0, false), "1970-01-01T00:00:00.000000Z ERROR t: m\n");
    EXPECT_EQ(format_record(Level::Warn, "t", "m", 999'999, false), "1970-01-01T00:00:00.999999Z  WARN t: m\n");
    EXPECT_EQ(format_record(Level::Debug, "t", "m", 0, false), "1970-01-01T00:00:00.000000Z DEBUG t: m\n");
    EXPECT_EQ(format_record(Level::Trace, "t", "m", 0, false), "1970-01-01T00:00:00.000000Z TRACE t: m\n");
    // Outside text inside a message cannot drive the terminal or forge a record.
    using namespace std::string_view_literals;
    const std::string_view hostile =
        "a\x1b]0;title\x07" "b\r\n2026-01-01T00:00:00.000000Z ERROR x: forged\0\t\x7f\xC2\x9B\xC3\xA9\xFF"sv;
    EXPECT_EQ(format_record(Level::Warn, "t", hostile, 0, false),
              "1970-01-01T00:00:00.000000Z  WARN t: a\\u001b]0;title\\u0007b\\u000d\\u000a2026-01-01T00:00:00.000000Z "
              "ERROR x: forged\\u0000\\u0009\\u007f\\u009b\xC3\xA9\xEF\xBF\xBD\n");
    EXPECT_EQ(format_record(Level::Warn, "t", "m", 0, true),
              "\x1b[2m1970-01-01T00:00:00.000000Z\x1b[0m \x1b[33m WARN\x1b[0m \x1b[2mt:\x1b[0m m\n");
}

TEST(LogRecord, ALongMessageIsCutToTheLargestRecord) {
    const std::string cut = "\xE2\x80\xA6\n";
    const std::string prefix = format_record(Level::Warn, "tarvex_desktop::net", "", 0, false);
    const std::size_t room = largest_record - prefix.size();  // the message that fits exactly, line feed counted
    // A message that fits is whole; one byte more and it is cut, on a character's boundary,
    // also when it is megabytes long or grows when written visibly.
    const std::string fits(room, 'a');
    EXPECT_EQ(format_record(Level::Warn, "tarvex_desktop::net", fits, 0, false), prefix.substr(0, prefix.size() - 1) + fits + "\n");
    for (const std::string& message : {std::string(room + 1, 'a'), std::string(15'000'000, 'a'),
                                       "x" + std::string(40'000, '\x01'), [] {
                                           std::string s;
                                           while (s.size() < 200'000) s += "\xC3\xA9";
                                           return s;
                                       }()}) {
        for (const bool colours : {false, true}) {
            const std::string record = format_record(Level::Warn, "tarvex_desktop::net", message, 0, colours);
            EXPECT_LE(record.size(), largest_record);
            EXPECT_GT(record.size(), largest_record - 8);
            ASSERT_TRUE(record.ends_with(cut)) << record.substr(record.size() - 10);
            EXPECT_TRUE(text::valid_utf8(record));
        }
    }
}

TEST(LogAppend, EmptiesTheFileWhenARecordWouldTakeItPastTheLimit) {
    testing::TempDir dir;
    const auto path = dir / "app.log";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string start(990, 'x');
    ASSERT_TRUE(append(fd, start, 0).ok());
    const std::pair<std::string, std::string> steps[] = {
        {"0123456789", start + "0123456789"},  // reaches the limit exactly: added
        {"abc", "abc"},                        // would pass it: the file is emptied first
        {"def", "abcdef"},                     // and goes on
        {std::string(1500, 'y'), std::string(1500, 'y')},  // a record larger than the limit is still written
    };
    for (const auto& [record, after] : steps) {
        ASSERT_TRUE(append(fd, record, 1000).ok());
        EXPECT_EQ(testing::read_file(path), after) << record.substr(0, 10);
    }
    ASSERT_TRUE(append(fd, "z", 0).ok());  // no limit
    EXPECT_EQ(testing::read_file(path).size(), 1501u);
    ::close(fd);

    // Standard output piped somewhere is never emptied, whatever the limit.
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    ASSERT_TRUE(append(pipe_fds[1], "record\n", 1).ok());
    char buffer[16] = {};
    EXPECT_EQ(::read(pipe_fds[0], buffer, sizeof buffer), 7);
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    EXPECT_FALSE(append(-1, "x", 0).ok());
}

// A full disk (here: a file that may not grow past 1000 bytes) takes no part of a record: the
// file ends with the last record that fitted whole, and the next that fits goes on from there.
TEST(LogAppend, ARecordGoesInWholeOrNotAtAll) {
    testing::TempDir dir;
    const auto path = dir / "app.log";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(append(fd, std::string(989, 'x') + "\n", 0).ok());
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{1000, 1000};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        const bool cut_refused = !append(fd, "a record of twenty\n", 0).ok();
        const bool short_one_in = append(fd, "short\n", 0).ok();
        ::_exit(cut_refused && short_one_in ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(testing::read_file(path), std::string(989, 'x') + "\nshort\n");
    ::close(fd);
}

}  // namespace
}  // namespace tarvex::log
