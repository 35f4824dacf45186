// An App as the app thread builds it, with its surroundings replaced by recorders: the
// interface, the printed lines, the capture thread, the keychain and the connection's queue.
#pragma once

#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app.hpp"
#include "runtime.hpp"
#include "support.hpp"

namespace tarvex::testing {

// Records every step in one list, so that tests can see the order of writes across stores.
// Lookups of a held account wait until they are let go, as a locked keyring's prompt does.
class RecordingKeychain final : public Keychain {
public:
    Result<std::optional<std::string>> get(std::string_view account) override {
        std::unique_lock guard(lock_);
        asked_.emplace_back(account);
        changed_.notify_all();
        // Bounded, so that a fault shows as a failed test rather than a hung one.
        changed_.wait_for(guard, std::chrono::seconds(10), [&] { return !held_.contains(std::string(account)); });
        auto found = items_.find(std::string(account));
        if (found == items_.end()) return std::optional<std::string>();
        return std::optional<std::string>(found->second);
    }
    Result<void> set(std::string_view account, std::string_view password) override {
        std::lock_guard guard(lock_);
        steps_.push_back("set " + std::string(account) + " " + std::string(password));
        items_[std::string(account)] = std::string(password);
        return {};
    }
    Result<bool> remove(std::string_view account) override {
        std::lock_guard guard(lock_);
        steps_.push_back("remove " + std::string(account));
        return items_.erase(std::string(account)) > 0;
    }
    void put(const std::string& account, const std::string& token) {
        std::lock_guard guard(lock_);
        items_[account] = token;
    }
    std::vector<std::string> steps() const {
        std::lock_guard guard(lock_);
        return steps_;
    }
    void hold(const std::string& account) {
        std::lock_guard guard(lock_);
        held_.insert(account);
    }
    void let_go(const std::string& account) {
        std::lock_guard guard(lock_);
        held_.erase(account);
        changed_.notify_all();
    }
    // The accounts whose password was asked for, in order.
    std::vector<std::string> asked() const {
        std::lock_guard guard(lock_);
        return asked_;
    }
    // Waits until `count` lookups have been asked.
    bool wait_asked(std::size_t count) {
        std::unique_lock guard(lock_);
        return changed_.wait_for(guard, std::chrono::seconds(30), [&] { return asked_.size() >= count; });
    }

private:
    mutable std::mutex lock_;
    std::condition_variable changed_;
    std::map<std::string, std::string> items_;
    std::vector<std::string> steps_;
    std::set<std::string> held_;
    std::vector<std::string> asked_;
};

class RecordingCaptures final : public CaptureThread {
public:
    explicit RecordingCaptures(std::vector<CaptureCommand>& sent) : sent_(sent) {}
    void send(CaptureCommand command) override { sent_.push_back(std::move(command)); }
    void shutdown() override {}

private:
    std::vector<CaptureCommand>& sent_;
};

inline Account account(const std::string& name, std::optional<std::string> project = std::nullopt) {
    return Account{name, "wss://" + name + ".example/desktop", "https://" + name + ".example", std::move(project)};
}

// A runtime of the test's own, shut down at its end.
class RuntimeTest : public Logged {
protected:
    void SetUp() override {
        Logged::SetUp();
        auto made = app::Runtime::make();
        ASSERT_TRUE(made.ok());
        runtime = std::move(made).value();
    }
    void TearDown() override { runtime->shutdown(std::chrono::seconds(5)); }

    std::unique_ptr<app::Runtime> runtime;
};

class AppTest : public RuntimeTest {
protected:
    void SetUp() override {
        // The listening lock of this test's own: tests that listen run side by side.
        ::setenv("XDG_RUNTIME_DIR", home.path().c_str(), 1);
        RuntimeTest::SetUp();
    }
    void TearDown() override {
        if (app.last_write) app.last_write->wait();
        RuntimeTest::TearDown();
    }

    // Builds the App for these settings; the current account's token comes from the keychain.
    void make(tarvex::Setup setup) {
        setup.paths = Paths{home / "config", home / "data"};
        setup.device_name = "desk";
        setup.settings.lang = setup.settings.lang.empty() ? "en" : setup.settings.lang;
        auto [net_sender, net_receiver] = queue::unbounded<NetCommand>();
        auto [event_sender, event_receiver] = queue::unbounded<Event>();
        net = std::move(net_receiver);
        events = std::move(event_receiver);
        app.tokens_dir = home / "config";
        app.keychain = keychain;
        const std::string server = setup.current ? setup.accounts[*setup.current].server : std::string();
        app.token_store = std::make_shared<TokenStore>(server, app.tokens_dir / "tokens.json", keychain);
        app.state = app::first_state(setup, setup.current ? app.token_store->load() : std::nullopt);
        app.setup = std::move(setup);
        app.captures = std::make_unique<RecordingCaptures>(captured);
        app.ui = std::make_shared<UiSink>([this](ToUi message) { shown.push_back(std::move(message)); });
        app.net_commands = std::move(net_sender);
        app.events = std::move(event_sender);
        app.runtime = runtime.get();
        app.print = [this](std::string_view line) { printed.emplace_back(line); };
        app.open_page = [this](std::string url) {
            std::lock_guard guard(opened_lock);
            opened.push_back(std::move(url));
            opened_changed.notify_all();
        };
        app.tell_accounts();
    }

    std::vector<NetCommand> sent_to_net() {
        std::vector<NetCommand> out;
        while (auto command = net.try_receive()) out.push_back(std::move(*command));
        return out;
    }

    // Hands the app the answer of the keychain lookup of an account change, as its thread does,
    // with the events that came before it (such as a token save's outcome) in their order.
    void lookup_answered() {
        for (;;) {
            std::optional<Event> answer = events.receive_for(std::chrono::seconds(30));
            ASSERT_TRUE(answer.has_value()) << "no answer of the keychain";
            const bool switched = answer->is<Event::Switched>();
            app.handle(std::move(*answer));
            if (switched) return;
        }
    }

    // Waits for every write started so far.
    void writes_done() {
        if (app.last_write) app.last_write->wait();
    }

    TempDir home;
    std::shared_ptr<RecordingKeychain> keychain = std::make_shared<RecordingKeychain>();
    std::vector<ToUi> shown;
    std::vector<std::string> printed;
    std::vector<CaptureCommand> captured;
    std::mutex opened_lock;
    std::condition_variable opened_changed;
    std::vector<std::string> opened;
    queue::Receiver<NetCommand> net;
    queue::Receiver<Event> events;
    App app;
};

}  // namespace tarvex::testing
