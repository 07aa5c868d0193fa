#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace veltrix {

// Handing a cloud document to Office by URL: Office opens a document that
// lives in SharePoint Online straight from its https address when it is
// started through its own URL scheme ("<scheme>:ofe|u|<address>"), and edits
// the cloud copy itself. Pure functions over fixed tables; any thread.
class OfficeHandoff {
 public:
  // The Office scheme for a file-name extension (no leading "."), any letter
  // case; none for any other extension.
  static std::optional<std::string> schemeForExtension(std::string_view extension);

  // The Office scheme of an application named by its desktop-file ID (with or
  // without ".desktop"), any letter case; none for any other application.
  static std::optional<std::string> schemeForApp(std::string_view desktopId);

  // True for an https address on a host below one of the SharePoint Online
  // domains. The host is read from the text exactly as it will be handed on,
  // without decoding: a host that holds "%" or anything but ASCII letters,
  // digits, "." and "-" is refused, and so is an address with more than one
  // "@" before its host, so that no reader of the text can find another host
  // in it than the one tested.
  static bool isTrustedAddress(std::string_view address);

  // "<scheme>:ofe|u|<address>", the address as it stands (already encoded);
  // none, with the error logged, when the address is not trusted.
  static std::optional<std::string> handoffUrl(std::string_view scheme, std::string_view address);
};

}  // namespace veltrix
