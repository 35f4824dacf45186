// The start-up settings of one run, made only by the entry point and handed on by value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config.hpp"

namespace tarvex {

struct Setup {
    std::optional<std::size_t> current;  // index into `accounts`
    std::optional<std::uint64_t> for_ms;
    std::optional<std::string> listen;   // a call-app key or "system"
    bool pair = false;
    bool quit_when_done = false;
    bool show_window = true;
    std::vector<Account> accounts;
    // Saved accounts whose server address cannot be used: not offered, written back as they are.
    std::vector<LeftOut> left_out;
    std::string device_name;
    std::string os = "linux";
    std::string version = "0.3.7";
    std::optional<std::string> project;  // --project: for this run's first account only
    Settings settings;
    Config config;
    // config.json's text as last read or written by the app; none when there was no file. A
    // save that finds something else there keeps that version aside.
    std::optional<std::string> config_seen;
    std::optional<Account> default_account;
    std::optional<std::string> app_url;
    std::optional<Paths> paths;
    bool one_server = false;
    bool headless = false;
    // The settings that the command line gave for this run alone (--lang, --no-screen): the
    // settings file keeps the user's own choice of each until the user changes it in the app.
    // --project is `project` above.
    Given for_run;
    // The command line asked for more than --background: a launch that finds the app running
    // already cannot do it, and says so.
    bool more_than_background = false;
};

}  // namespace tarvex
