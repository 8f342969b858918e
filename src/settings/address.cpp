/*
 * Turns text typed by a user into a normalised HTTPS server address, or into a French message to
 * show them. validate_address does the checking, and require_address adds the "no server yet" case
 * on top of it. derive_label gives a short name for display, and is_canonical_address tells
 * whether stored text is already in its normal form.
 */
#include "settings/address.h"

#include "platform/text.h"

namespace tavo {

Result<Url> validate_address(std::string_view text) {
    std::string_view trimmed = trim_white_space(text);
    if (trimmed.empty())
        return fail(std::string(MSG_ADDRESS_EMPTY));
    // A bare host name, with or without a port, is read as an HTTPS address.
    std::string candidate;
    if (trimmed.find("://") == std::string_view::npos)
        candidate = "https://";
    candidate += trimmed;
    auto url = Url::parse(candidate);
    if (!url)
        return fail(std::string(MSG_ADDRESS_INVALID));
    if (url->scheme() != "https" || !url->has_host() || !url->username().empty() ||
        !url->password().empty() || url->query().has_value() || url->fragment().has_value()) {
        return fail(std::string(MSG_ADDRESS_NOT_HTTPS));
    }
    // Whatever path was typed is replaced by "/", so two paths on one server give one href.
    url->set_path("/");
    return std::move(*url);
}

Result<Url> require_address(std::string_view text) {
    // Only truly empty text counts as unconfigured; blank text reaches validate_address and gets
    // MSG_ADDRESS_EMPTY.
    if (text.empty())
        return fail(std::string(MSG_NO_SERVER));
    return validate_address(text);
}

std::string derive_label(const Url& address) {
    if (!address.has_host())
        return address.href();
    return address.host();
}

bool is_canonical_address(std::string_view text) {
    auto address = validate_address(text);
    return address.ok() && address->href() == text;
}

}  // namespace tavo
