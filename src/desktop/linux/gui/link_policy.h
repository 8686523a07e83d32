// What the settings window does with a link: the settings page's own origin
// loads in the window; web and e-mail links go to the owner's browser or
// mail program; anything else is dropped. Pure: text in, decision out.
#pragma once

#include <string>
#include <string_view>

namespace ambrel::gui {

enum class LinkAction {
  Load,         // load it in the window
  OpenOutside,  // hand it to the desktop's opener, load nothing
  Drop,         // do nothing with it
};

// "http://host:port" of an http or https address (scheme and host
// lower-cased, the default port written out); "" for anything else.
std::string webOrigin(std::string_view url);

// The decision for a navigation to `target` in a window showing the page of
// `pageOrigin`. newWindow: the link asks for a new window (target=_blank,
// window.open), which this window never makes.
LinkAction decideLink(std::string_view pageOrigin, std::string_view target, bool newWindow);

}  // namespace ambrel::gui
