/*
 * Builds the menu bar the shell shows from the window system's default menu, then looks items up
 * and routes their ids to actions. build_menu_model moves the predefined Quit into place or adds
 * one, appends the application's own submenu and puts the view items into a View menu, and it
 * records a log line for each choice. walk_items gives one visiting order, top-level items
 * followed by each submenu's items, and it underlies find_menu_item, menu_accelerators and the
 * duplicate check built on the latter. Item ids are matched against the fixed items kQuitItem,
 * kLogItem, kAboutItem, kSettingsItem and kViewItems, both when building and in route_menu_event.
 */
#include "app/shell/menu.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>

#include "app/shell/windows.hpp"

namespace morva {
namespace {

// A predefined item is a quit item when its label, markers removed, begins with this word.
constexpr std::string_view kQuitWord = "Quit";
// Access-key markers: "&" on Windows, "_" in GTK labels.
constexpr std::string_view kAccessMarkers = "&_";

// Goes one level deep: top-level items in order, and each submenu's items in place of the submenu.
template <typename Visit>
void walk_items(const MenuBar& menu, Visit&& visit) {
  for (const MenuEntry& entry : menu.entries) {
    if (const auto* item = std::get_if<MenuItem>(&entry)) {
      visit(*item);
    } else {
      for (const MenuItem& inner : std::get<Submenu>(entry).items) visit(inner);
    }
  }
}

// Removes the submenu's quit items; answers whether there were any.
bool remove_quit_items(Submenu& submenu) {
  // Example: "_Quit" loses its marker and matches; "E_xit" does not, since only leading markers
  // are stripped.
  const auto removed = std::erase_if(
      submenu.items, [](const MenuItem& item) { return without_access_markers(item.text).starts_with(kQuitWord); });
  return removed > 0;
}

}  // namespace

// Encodes the view name as a JSON string, quotes and escapes included, e.g. tracks becomes
// "tracks" in quotes.
std::string show_view_payload(std::string_view view) { return nlohmann::json(std::string{view}).dump(); }

MenuItem make_menu_item(const AppMenuItem& item) {
  return {std::string{item.id}, std::string{item.text}, std::string{item.gtk_accelerator}};
}

MenuItem make_menu_item(const ViewMenuItem& item) {
  return {std::string{item.id}, std::string{item.text}, std::string{item.gtk_accelerator}};
}

MenuItem menu_separator() { return {}; }

// The accelerator is not checked: an item with no id and no text counts as a separator whatever
// its accelerator.
bool is_separator(const MenuItem& item) { return item.id.empty() && item.text.empty(); }

std::string_view without_access_markers(std::string_view text) {
  // Strips only markers at the start: "&&File" gives "File"; a text made only of markers, or an
  // empty one, gives an empty view.
  const std::size_t first = text.find_first_not_of(kAccessMarkers);
  return first == std::string_view::npos ? std::string_view{} : text.substr(first);
}

MenuBuild build_menu_model(MenuBar default_menu) {
  MenuBuild build;
  build.menu = std::move(default_menu);
  std::vector<MenuEntry>& entries = build.menu.entries;

  // The first submenu holding a predefined Quit gets the application's Quit at its end instead.
  for (MenuEntry& entry : entries) {
    auto* submenu = std::get_if<Submenu>(&entry);
    // The break after the first replacement means later submenus keep any Quit items of their own.
    if (submenu == nullptr || !remove_quit_items(*submenu)) continue;
    submenu->items.push_back(make_menu_item(kQuitItem));
    build.menu_replaced = true;
    build.log_texts.push_back(fmt::format("the menu's Quit replaced in “{}”", submenu->text));
    break;
  }
  Submenu app_menu{std::string{kAppSubmenuTitle}, {make_menu_item(kSettingsItem), make_menu_item(kAboutItem)}};
  // Without a Quit of the window system's own (GTK offers none) the application's Quit closes the
  // application's one menu, below a line: a second menu titled "Brindlow" beside it would read as a repeat.
  if (!build.menu_replaced) {
    build.log_texts.emplace_back("no predefined Quit found; Quit Brindlow added to the Brindlow menu");
    app_menu.items.push_back(menu_separator());
    app_menu.items.push_back(make_menu_item(kQuitItem));
  }
  // When no View menu exists, this submenu is appended first, so it stands before the View menu
  // added below.
  entries.emplace_back(std::move(app_menu));
  build.log_texts.emplace_back("“Settings…” and “About Brindlow” in a menu of their own");

  std::vector<MenuItem> view_items;
  for (const ViewMenuItem& view : kViewItems) view_items.push_back(make_menu_item(view));
  view_items.push_back(make_menu_item(kLogItem));

  const auto view_menu = std::find_if(entries.begin(), entries.end(), [](const MenuEntry& entry) {
    const auto* submenu = std::get_if<Submenu>(&entry);
    // Compared with markers stripped, so "_View" in the default menu matches the plain title.
    return submenu != nullptr && without_access_markers(submenu->text) == kViewSubmenuTitle;
  });
  if (view_menu != entries.end()) {
    auto& items = std::get<Submenu>(*view_menu).items;
    items.insert(items.end(), view_items.begin(), view_items.end());
    build.log_texts.emplace_back("“Tracks”, “Sound”, “Export” and “Log” added to the View menu");
  } else {
    entries.emplace_back(Submenu{std::string{kViewSubmenuTitle}, std::move(view_items)});
    build.log_texts.emplace_back(
        "no View menu found; “Tracks”, “Sound”, “Export” and “Log” added in a View menu of its own");
  }
  return build;
}

const MenuItem* find_menu_item(const MenuBar& menu, std::string_view id) {
  const MenuItem* found = nullptr;
  walk_items(menu, [&](const MenuItem& item) {
    // The walk goes on after a match, but only the first item with the id in walk order is kept;
    // the pointer points into the menu passed in.
    if (found == nullptr && item.id == id) found = &item;
  });
  return found;
}

std::vector<BoundAccelerator> menu_accelerators(const MenuBar& menu) {
  std::vector<BoundAccelerator> bound;
  walk_items(menu, [&](const MenuItem& item) {
    if (!item.accelerator.empty()) bound.push_back({item.accelerator, item.id});
  });
  return bound;
}

std::vector<std::string> duplicate_accelerators(const MenuBar& menu) {
  const std::vector<BoundAccelerator> bound = menu_accelerators(menu);
  std::vector<std::string> repeated;
  for (std::size_t i = 0; i < bound.size(); ++i) {
    const std::string& accelerator = bound[i].accelerator;
    // Each accelerator is searched for among the later ones only, and an exact string comparison
    // is used, so two spellings of one key combination count as different.
    const auto later = std::find_if(bound.begin() + static_cast<std::ptrdiff_t>(i) + 1, bound.end(),
                                    [&](const BoundAccelerator& other) { return other.accelerator == accelerator; });
    // The check against repeated lists a triply bound accelerator once, in the order of its first
    // appearance.
    if (later != bound.end() && std::find(repeated.begin(), repeated.end(), accelerator) == repeated.end()) {
      repeated.push_back(accelerator);
    }
  }
  return repeated;
}

MenuAction route_menu_event(std::string_view id) {
  // The fixed ids are checked before the view items, so they take precedence over a view item with
  // the same id.
  if (id == kLogItem.id) return {MenuActionKind::toggle_log, {}};
  if (id == kQuitItem.id) return {MenuActionKind::quit_or_ask, {}};
  if (id == kAboutItem.id) return {MenuActionKind::open_small_window, kAboutWindowLabel};
  if (id == kSettingsItem.id) return {MenuActionKind::open_small_window, kSettingsWindowLabel};
  for (const ViewMenuItem& view : kViewItems) {
    if (id == view.id) return {MenuActionKind::show_view, view.view};
  }
  // An id that matches nothing gives a value-initialised MenuAction.
  return {};
}

std::string view_asked_text(std::string_view view) {
  return fmt::format("the view “{}” asked for from the menu", view);
}

std::string small_window_failed_text(std::string_view label, std::string_view error) {
  return fmt::format("the {} window: {}", label, error);
}

}  // namespace morva
