// The tray menu as a plain value, worked out from the whole State and the time. The tray turns
// it into native menus and compares successive menus to decide how much to rebuild.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "events.hpp"
#include "icon.hpp"

namespace tarvex {

struct State;

// One menu entry. Text lines appear only at the top level; submenus hold checks, separators
// and actions.
struct Item {
    struct Separator {};
    struct Text {
        std::string label;
    };
    // A clickable entry; its native id is command.id().
    struct Action {
        bool enabled = true;
        tarvex::Command command;
        std::string label;
    };
    struct Check {
        bool enabled = true;
        bool checked = false;
        tarvex::Command command;
        std::string label;
    };
    struct Submenu {
        bool enabled = true;
        std::string label;
        std::vector<Item> items;
    };

    std::variant<Separator, Text, Action, Check, Submenu> v;

    static Item separator() { return {Separator{}}; }
    static Item text(std::string label) { return {Text{std::move(label)}}; }
    static Item action(std::string label, tarvex::Command command, bool enabled = true) {
        return {Action{enabled, std::move(command), std::move(label)}};
    }
    static Item check(std::string label, tarvex::Command command, bool checked, bool enabled = true) {
        return {Check{enabled, checked, std::move(command), std::move(label)}};
    }
    static Item submenu(std::string label, std::vector<Item> items, bool enabled = true) {
        return {Submenu{enabled, std::move(label), std::move(items)}};
    }

    template <typename T>
    bool is() const { return std::holds_alternative<T>(v); }
    template <typename T>
    const T* get() const { return std::get_if<T>(&v); }

    // Fully equal: same variant, same labels, flags and commands, children alike.
    static bool eq(const Item& a, const Item& b);
    friend bool operator==(const Item& a, const Item& b) { return eq(a, b); }
};

struct Menu {
    std::string tooltip;
    std::vector<Item> items;
    IconState icon = IconState::Offline;

    // The labels of the top-level text lines, in order; submenus are not entered. They point
    // into this menu.
    std::vector<std::string_view> texts() const;

    friend bool operator==(const Menu&, const Menu&) = default;
};

namespace menu {

// The project submenu shows at most this many projects.
inline constexpr std::size_t max_projects = 100;

// The whole menu for the present state; `now` only drives the listening timer.
Menu menu(const State& state, std::uint64_t now);

// Same shape: text lines may differ in their labels, submenus must agree in label and enabled
// flag and match again inside, every other pair must be fully equal. A menu of the same shape
// keeps the native one and only relabels its text lines.
bool same_items(const std::vector<Item>& a, const std::vector<Item>& b);

// The detected calls in menu order: browsers last, the others as they came.
std::vector<const DetectedCall*> paired(const std::vector<DetectedCall>& calls);

}  // namespace menu
}  // namespace tarvex
