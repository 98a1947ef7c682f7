/*
 * Parses absolute URI text into the parts a connection needs, or returns a message naming the
 * first part that fails. parse_uri splits off the scheme, then the fragment, then the query, then
 * an authority after "//", and what remains is the path. The character helpers and all_allowed
 * validate each part, and percent_decoded is applied only to a domain host.
 */
#include "client/uri.hpp"

#include <boost/asio/ip/address_v6.hpp>

namespace korvel::control {
namespace {

bool is_alpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
bool is_hex(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool is_unreserved(char c) {
    return is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
bool is_sub_delim(char c) {
    switch (c) {
        case '!':
        case '$':
        case '&':
        case '\'':
        case '(':
        case ')':
        case '*':
        case '+':
        case ',':
        case ';':
        case '=':
            return true;
        default:
            return false;
    }
}

// Expects a character already accepted by is_hex; any other character falls through to the
// upper-case formula.
int hex_value(char c) {
    if (is_digit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}

// True when every character is allowed by `allowed` or is part of a well-formed
// percent-encoding.
template <class Allowed>
bool all_allowed(std::string_view text, Allowed allowed) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%') {
            // A '%' needs two hex digits after it: "a%2F" passes, while "a%2" and "%zz" fail.
            if (i + 2 >= text.size() || !is_hex(text[i + 1]) || !is_hex(text[i + 2])) return false;
            i += 2;
        } else if (!allowed(text[i])) {
            return false;
        }
    }
    return true;
}

// Used only on text that all_allowed accepted, so each '%' is followed by two hex digits; "a%20b"
// gives "a b".
std::string percent_decoded(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%') {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

bool is_pchar(char c) {
    return is_unreserved(c) || is_sub_delim(c) || c == ':' || c == '@';
}
bool is_query_char(char c) {
    return is_pchar(c) || c == '/' || c == '?';
}

}  // namespace

std::variant<Uri, std::string> parse_uri(std::string_view text) {
    Uri uri;

    const auto colon = text.find(':');
    // "mailto:x" gives the scheme "mailto", while ":x" and "x" have no scheme.
    if (colon == std::string_view::npos || colon == 0) return std::string("missing scheme");
    const std::string_view scheme = text.substr(0, colon);
    if (!is_alpha(scheme[0])) return std::string("invalid scheme");
    for (const char c : scheme)
        if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.')
            return std::string("invalid scheme");
    uri.scheme = scheme;
    std::string_view rest = text.substr(colon + 1);

    // The fragment is checked and dropped first, so a '?' inside it is not taken for a query. For
    // "s:p#a?b" the path is "p" and there is no query.
    if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
        if (!all_allowed(rest.substr(hash + 1), is_query_char))
            return std::string("invalid character in fragment");
        rest = rest.substr(0, hash);
    }
    if (const auto question = rest.find('?'); question != std::string_view::npos) {
        // has_query tells "s:p?", which has an empty query, apart from "s:p".
        uri.has_query = true;
        uri.query = rest.substr(question + 1);
        if (!all_allowed(uri.query, is_query_char))
            return std::string("invalid character in query");
        rest = rest.substr(0, question);
    }

    if (rest.starts_with("//")) {
        uri.has_authority = true;
        rest.remove_prefix(2);
        // The authority runs to the first '/' or to the end of the text, and the path keeps its
        // leading '/'.
        const auto path_start = rest.find('/');
        std::string_view authority = rest.substr(0, path_start);
        rest = path_start == std::string_view::npos ? std::string_view{} : rest.substr(path_start);

        // rfind splits at the last '@', so only the text after it is host and port. The user
        // information is validated and then discarded.
        if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
            const auto userinfo = authority.substr(0, at);
            if (!all_allowed(userinfo, [](char c) {
                    return is_unreserved(c) || is_sub_delim(c) || c == ':';
                }))
                return std::string("invalid character in user information");
            authority.remove_prefix(at + 1);
        }
        uri.host_and_port = authority;

        std::string_view port;
        if (authority.starts_with('[')) {
            const auto close = authority.find(']');
            if (close == std::string_view::npos) return std::string("invalid IPv6 address");
            // "[::1]:9090" gives the literal "::1" and the port "9090"; the literal is kept
            // without percent-decoding.
            const std::string literal(authority.substr(1, close - 1));
            boost::system::error_code error;
            (void)boost::asio::ip::make_address_v6(literal, error);
            if (error) return std::string("invalid IPv6 address");
            uri.host = literal;
            uri.host_is_ipv6 = true;
            const auto after = authority.substr(close + 1);
            if (!after.empty()) {
                if (after[0] != ':') return std::string("invalid IPv6 address");
                port = after.substr(1);
            }
        } else {
            // "example.com:8080" gives the host "example.com" and the port "8080". "host:" gives
            // an empty port, and with no colon the port stays empty.
            const auto port_colon = authority.rfind(':');
            const auto host = authority.substr(0, port_colon);
            if (port_colon != std::string_view::npos) port = authority.substr(port_colon + 1);
            if (!all_allowed(host, [](char c) { return is_unreserved(c) || is_sub_delim(c); }))
                return std::string("invalid domain character");
            uri.host = percent_decoded(host);
        }
        // Only the characters are checked: the port may be empty and its value is not
        // range-limited.
        for (const char c : port)
            if (!is_digit(c)) return std::string("invalid port number");
        uri.port = port;
    }

    // Without an authority the whole remainder is the path, as in "unix:/run/sock".
    if (!all_allowed(rest, [](char c) { return is_pchar(c) || c == '/'; }))
        return std::string("invalid character in path");
    uri.path = rest;
    return uri;
}

}  // namespace korvel::control
