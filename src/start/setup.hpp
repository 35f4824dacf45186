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
    std::string lang;
    std::optional<std::string> project;  // --project: for this run's first account only
    std::optional<std::string> mic;
    bool screen = true;
    bool auto_listen = false;
    Config config;
    // config.json's text as last read or written by the app; none when there was no file. A
    // save that finds something else there keeps that version aside.
    std::optional<std::string> config_seen;
    std::optional<Account> default_account;
    std::optional<std::string> app_url;
    std::optional<Paths> paths;
    bool one_server = false;
    bool headless = false;
    // The command line chose the language (--lang) or turned the window capture off
    // (--no-screen) for this run alone: the settings file keeps the user's own choice until
    // the user changes the setting in the app. --project is `project` above.
    bool lang_for_run = false;
    bool screen_for_run = false;
    // The command line asked for more than --background: a launch that finds the app running
    // already cannot do it, and says so.
    bool more_than_background = false;
};

}  // namespace tarvex
