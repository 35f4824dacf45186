#include "links.hpp"

#include <optional>

#include "text.hpp"

namespace tarvex::links {
namespace {

// Only a trailing run of "/" goes; slashes inside stay.
std::string_view strip_slashes(std::string_view s) {
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    return s;
}

std::string_view trim_and_strip(std::string_view s) { return strip_slashes(text::trim(s)); }

// A query or fragment names nothing the socket needs, and would land inside its path, before
// "/desktop".
std::string_view without_query(std::string_view s) { return s.substr(0, s.find_first_of("?#")); }

bool is_ascii_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// One DNS label: 1 to 63 ASCII letters, digits and dashes, with no dash at either end. The
// same rule holds for account names, which become labels under the default domain.
bool is_label(std::string_view s) {
    if (s.empty() || s.size() > 63 || s.front() == '-' || s.back() == '-') return false;
    for (char c : s)
        if (!is_ascii_alnum(c) && c != '-') return false;
    return true;
}

std::string example_host() {
    std::string out(example_name);
    out += '.';
    out += default_domain;
    return out;
}

Error prompt_error() {
    std::string msg = "Type the name of your Corvale, as in its address: ";
    msg += example_name;
    msg += " for ";
    msg += example_host();
    msg += '.';
    return Error(std::move(msg));
}

Error address_error(std::string_view trimmed) {
    std::string msg = "\u201C";
    msg += without_userinfo(trimmed);
    msg += "\u201D is not the address of a Corvale.";
    return Error(std::move(msg));
}

Error blank_error() { return Error("a server address cannot hold spaces or control characters"); }

Error name_error(std::string_view trimmed) {
    std::string msg = "\u201C";
    msg += trimmed;
    msg += "\u201D is not the name of a Corvale: only letters, digits and dashes, as in ";
    msg += example_host();
    msg += '.';
    return Error(std::move(msg));
}

// The four schemes that name a server, read in any case as web addresses are. Gives the
// scheme as it is written here, or nothing.
std::optional<std::string_view> scheme_of(std::string_view s) {
    for (std::string_view scheme : {"https://", "http://", "wss://", "ws://"})
        if (text::ascii_istarts_with(s, scheme)) return scheme;
    return std::nullopt;
}

// Whether a text could be a scheme ("ftp", "git+ssh"): a letter, then letters, digits, "+", "-"
// and ".".
bool is_scheme_name(std::string_view s) {
    if (s.empty() || !((s.front() >= 'a' && s.front() <= 'z') || (s.front() >= 'A' && s.front() <= 'Z'))) return false;
    for (char c : s)
        if (!is_ascii_alnum(c) && c != '+' && c != '-' && c != '.') return false;
    return true;
}

Result<Place> named_place(std::string_view name, std::string_view trimmed) {
    if (!is_label(name)) return name_error(trimmed);
    Place p;
    p.name = std::string(name);
    p.socket = "wss://";
    p.socket += name;
    p.socket += "-api.";
    p.socket += default_domain;
    p.socket += socket_path;
    p.web = "https://";
    p.web += name;
    p.web += '.';
    p.web += default_domain;
    return p;
}

}  // namespace

bool is_local(std::string_view text) {
    std::string_view host = text.substr(0, text.find_first_of(":/"));
    if (text.starts_with("[::1]")) {
        std::string_view after = text.substr(5);
        if (after.empty() || after.front() == ':' || after.front() == '/') host = "[::1]";
    }
    return text::ascii_iequals(host, "localhost") || host == "127.0.0.1" || host == "[::1]";
}

std::string without_userinfo(std::string_view address) {
    // Trimmed as the address's reading trims it, so the user part is found where it is read.
    address = text::trim(address);
    std::size_t start = 0;
    if (const auto end = address.find("://"); end != std::string_view::npos && is_scheme_name(address.substr(0, end)))
        start = end + 3;
    const std::string_view authority = address.substr(start, address.find_first_of("/?#", start) - start);
    const std::size_t at = authority.rfind('@');
    if (at == std::string_view::npos) return std::string(address);
    std::string out(address.substr(0, start));
    out += address.substr(start + at + 1);
    return out;
}

bool has_blank_or_control(std::string_view text) {
    for (char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if (b <= 0x20 || b == 0x7F) return true;
    }
    return false;
}

std::string socket_url(std::string_view typed) {
    std::string_view rest = strip_slashes(without_query(text::trim(typed)));
    if (rest.ends_with(socket_path)) rest.remove_suffix(socket_path.size());

    std::string out;
    if (const auto scheme = scheme_of(rest)) {
        out = *scheme == "https://" || *scheme == "wss://" ? "wss://" : "ws://";
        out += rest.substr(scheme->size());
    } else {
        out = is_local(rest) ? "ws://" : "wss://";
        out += rest;
    }
    out += socket_path;
    return out;
}

std::string web_base(std::string_view typed) {
    std::string_view rest = trim_and_strip(typed);
    std::string out;
    if (const auto scheme = scheme_of(rest); scheme == "https://" || scheme == "http://") {
        out = *scheme;
        rest.remove_prefix(scheme->size());
    } else {
        out = is_local(rest) ? "http://" : "https://";
    }
    out += rest;
    return out;
}

Result<Place> place(std::string_view typed) {
    const std::string_view trimmed = text::trim(typed);
    // The address becomes the request line and the Host header of the socket's upgrade: a line
    // end in it would add headers of its own.
    for (char c : trimmed)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return blank_error();
    const std::string_view stripped = strip_slashes(without_query(trimmed));
    if (stripped.empty()) return prompt_error();

    // The authority is taken exactly where the connection will take it, so that the host shown
    // is always the host connected to: after a scheme only when the text starts with one.
    std::string_view authority = stripped;
    const auto scheme = scheme_of(stripped);
    if (scheme) {
        authority.remove_prefix(scheme->size());
    } else if (const auto end = stripped.find("://");
               end != std::string_view::npos && is_scheme_name(stripped.substr(0, end))) {
        return address_error(trimmed);  // a scheme that names no server
    }
    authority = authority.substr(0, authority.find_first_of("#/?"));
    // It would be kept in the account's name, the settings and the log.
    if (authority.find('@') != std::string_view::npos) return Error("a server address cannot carry a user name or password");
    const std::string host_text = text::ascii_lower(authority);

    // A text with a scheme, and "localhost", name a server of their own, never an account.
    if (!scheme && host_text.find_first_of(".:") == std::string::npos && host_text != "localhost")
        return named_place(host_text, trimmed);

    // "team.corvale.app" and "team-api.corvale.app" are the account "team"; a deeper host
    // under the domain is a host of its own.
    std::string suffix = ".";
    suffix += default_domain;
    if (host_text.ends_with(suffix)) {
        std::string_view under = std::string_view(host_text).substr(0, host_text.size() - suffix.size());
        if (under.find('.') == std::string_view::npos) {
            if (under.size() >= 4 && under.ends_with("-api")) under.remove_suffix(4);
            return named_place(under, trimmed);
        }
    }

    if (has_blank_or_control(stripped)) return blank_error();
    std::string_view host = std::string_view(host_text).substr(0, host_text.find(':'));
    if (host.empty()) return address_error(trimmed);
    for (;;) {
        auto dot = host.find('.');
        if (!is_label(host.substr(0, dot))) return address_error(trimmed);
        if (dot == std::string_view::npos) break;
        host.remove_prefix(dot + 1);
    }

    Place p;
    p.name = host_text;
    p.socket = socket_url(stripped);
    // The socket address starts with its scheme: only that one changes, not a "ws://" in a path.
    std::string web = p.socket.substr(0, p.socket.size() - socket_path.size());
    if (web.starts_with("wss://"))
        web.replace(0, 3, "https");
    else
        web.replace(0, 2, "http");
    p.web = web_base(web);
    return p;
}

std::vector<std::string> former_sockets(std::string_view text) {
    if (socket_url(text) == default_socket) return {std::string(former_socket)};
    return {};
}

std::string display_code(std::string_view code) {
    std::string upper = text::ascii_upper(text::trim(code));
    if (upper.size() != 8) return upper;
    for (char c : upper)
        if (!is_ascii_alnum(c)) return upper;
    return upper.substr(0, 4) + "-" + upper.substr(4);
}

std::string pair_url(std::string_view web, std::string_view code) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out = web_base(web);
    out += "/?pair=";
    for (char c : code) {
        if (is_ascii_alnum(c) || c == '-') {
            out += c;
        } else {
            auto b = static_cast<unsigned char>(c);
            out += '%';
            out += hex[b >> 4];
            out += hex[b & 0x0F];
        }
    }
    return out;
}

}  // namespace tarvex::links
