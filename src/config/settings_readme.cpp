/*
 * Keeps the text of the settings folder's README.txt as a compile-time constant and hands it out
 * as a view. EnsureSettingsReadme writes it only when no entry of that name exists, so an edited
 * text here does not reach folders that already have one.
 */
#include "config/state.h"

namespace ambrel {

namespace {
// What the settings folder is, for the owner who finds it.
constexpr std::string_view kReadme =
    "This folder holds Ambrel Node's settings: whether your site is\n"
    "published, the website folder you chose, an optional ambrelnode.conf\n"
    "and the log of visits. It also holds identity.json, the node's\n"
    "identity.\n"
    "\n"
    "If you delete this folder, the settings start over but the node keeps\n"
    "its address: its key is kept safe elsewhere on this computer\n"
    "and comes back at the next start, with the site unpublished.\n"
    "\n"
    "Keep this folder private: identity.json proves the address is yours.\n"
    "\n"
    "To move the node to another computer, copy this folder to\n"
    "~/Ambrel/settings there, or use `ambrelnode export` here and\n"
    "`ambrelnode restore` there. Quit the node here, start it there.\n"
    "Only one copy runs the node; a copy started while another runs\n"
    "stays offline. Stop the node from starting on a computer no longer\n"
    "in use (start at login or its service).\n"
    "\n"
    "To give up the address for good and start over with a new one, run\n"
    "`ambrelnode forget-identity --yes`.\n";
}  // namespace

// The view points into a string literal, so it stays valid for the whole run and needs no copy.
std::string_view settingsReadmeText() { return kReadme; }

}  // namespace ambrel
