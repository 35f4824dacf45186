// Server addresses and pairing links: what a user types for a server becomes the socket
// address the app connects to and the web address of its app. All pure; only `place` fails.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "events.hpp"
#include "result.hpp"

namespace tarvex::links {

// The product's own domain; account names live under it ("acme" is "acme.corvale.app").
inline constexpr std::string_view default_domain = "corvale.app";
// The default account's socket address, and the one it had before, under which older
// installs may still keep their token.
inline constexpr std::string_view default_socket = "wss://desktop.corvale.app/desktop";
inline constexpr std::string_view former_socket = "wss://desktop.corvale.tech/desktop";
// The account name used in examples shown to the user.
inline constexpr std::string_view example_name = "acme";
inline constexpr std::string_view socket_path = "/desktop";

// Whether the text names a server on this computer (localhost in any case, 127.0.0.1 or [::1],
// with or without a port or path). Schemes are not looked through.
bool is_local(std::string_view text);

// Whether the text holds an ASCII space or a control character, which no server address may.
bool has_blank_or_control(std::string_view text);

// The socket address for a server address as typed: "https" becomes "wss", "http" becomes
// "ws" (schemes in any case), a bare host gets "wss" ("ws" when local), a query or fragment is
// cut, and "/desktop" ends it exactly once.
std::string socket_url(std::string_view text);

// The web address for a web address as typed, without trailing slashes.
std::string web_base(std::string_view text);

// The place a typed server name stands for: an account name, a host under the default
// domain, a host of one's own with or without a port, or a full address (any text with a
// scheme, and "localhost", is a server address, never an account name). An address with a user
// name or password, a space or a control character is refused; a query or fragment is cut. On failure the error's message is a sentence to show the user
// as it is.
Result<Place> place(std::string_view typed);

// The address without the user name and password it may carry ("ws://me:pw@host/x" reads
// "ws://host/x"; "me@host" reads "host"), for quoting it in a message or the log.
std::string without_userinfo(std::string_view address);

// The socket addresses under which this server's token may have been kept before the
// default address changed; empty for every server but the default one.
std::vector<std::string> former_sockets(std::string_view text);

// The pairing code as shown: "ab12cd34" reads "AB12-CD34"; anything else is only trimmed and
// upper-cased.
std::string display_code(std::string_view code);

// The page on which the user approves the pairing code.
std::string pair_url(std::string_view web, std::string_view code);

}  // namespace tarvex::links
