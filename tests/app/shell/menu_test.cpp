/*
 * Checks the application's menu model: the item table's ids, texts and both accelerator spellings,
 * how route_menu_event maps an id to an action kind and argument, and how build_menu_model merges
 * the application's items into a default menu bar. The build tests feed different default bars:
 * empty, with a marked Quit, with only Exit, with Quits in several submenus, and with an existing
 * View menu. They check where Quit, Settings, About and the view items end up, what is logged and
 * whether menu_replaced is set. Small helpers turn a built menu into id lists, and the walk tests
 * check lookup by id, the accelerator list and duplicate detection.
 */
#include "app/shell/menu.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

namespace morva {
namespace {

// The cross-platform accelerator spelled as GTK parses it: modifiers in angle brackets, a letter in
// lower case, punctuation by its key name.
std::string to_gtk_accelerator(std::string_view accelerator) {
  // Splits at each '+' and maps only CmdOrCtrl and Shift to GTK modifiers; any other modifier part
  // is dropped. The last part is the key. Example: "CmdOrCtrl+Shift+L" gives "<Control>", then
  // "<Shift>", then the key "l", so "<Control><Shift>l". "CmdOrCtrl+," gives "<Control>comma".
  std::string gtk;
  std::size_t start = 0;
  while (true) {
    const std::size_t plus = accelerator.find('+', start + 1);  // "+," keeps the comma as the key
    // When no '+' is left, the substring runs to the end, so the last part is the whole key.
    const std::string_view part = accelerator.substr(start, plus == std::string_view::npos ? plus : plus - start);
    if (plus == std::string_view::npos) {
      if (part == ",") {
        gtk += "comma";
      } else {
        for (char c : part) gtk += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      }
      return gtk;
    }
    if (part == "CmdOrCtrl") gtk += "<Control>";
    if (part == "Shift") gtk += "<Shift>";
    // Step past the '+'. The next search starts one further on, so a '+' at the start of a part
    // belongs to that part.
    start = plus + 1;
  }
}

// Builds the items in the order the expected table lists them: Quit, About, Settings, each view
// item in kViewItems order, then Log. Each ViewMenuItem is copied without its view field.
std::vector<AppMenuItem> all_items() {
  std::vector<AppMenuItem> items{kQuitItem, kAboutItem, kSettingsItem};
  for (const ViewMenuItem& view : kViewItems) {
    items.push_back({view.id, view.text, view.accelerator, view.gtk_accelerator});
  }
  items.push_back(kLogItem);
  return items;
}

// at() and std::get throw if the index is past the end or the entry is a plain item rather than a
// submenu. Either way the test fails instead of reading bad memory.
const Submenu& submenu_at(const MenuBar& menu, std::size_t index) { return std::get<Submenu>(menu.entries.at(index)); }

std::vector<std::string> item_ids(const Submenu& submenu) {
  std::vector<std::string> ids;
  for (const MenuItem& item : submenu.items) ids.push_back(item.id);
  return ids;
}

// The order the view items must have in any View menu the build produces, with Log last.
const std::vector<std::string> kViewIds{"morva-view-tracks", "morva-view-sound", "morva-view-release", "morva-log"};

TEST(MenuItems, IdentifiersTextsAndAccelerators) {
  struct Expected {
    std::string_view id, text, accelerator, gtk;
  };
  const std::vector<Expected> expected = {
      {"morva-quit", "Quit Brindlow", "CmdOrCtrl+Q", "<Control>q"},
      {"morva-about", "About Brindlow", "", ""},
      {"morva-settings", "Settings…", "CmdOrCtrl+,", "<Control>comma"},
      {"morva-view-tracks", "Tracks", "CmdOrCtrl+1", "<Control>1"},
      {"morva-view-sound", "Sound", "CmdOrCtrl+2", "<Control>2"},
      {"morva-view-release", "Export", "CmdOrCtrl+3", "<Control>3"},
      {"morva-log", "Log", "CmdOrCtrl+Shift+L", "<Control><Shift>l"},
  };
  // The ASSERT stops the test before the index loop can read past the end of expected if the table
  // grew or shrank.
  const std::vector<AppMenuItem> items = all_items();
  ASSERT_EQ(items.size(), expected.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    SCOPED_TRACE(expected[i].id);
    EXPECT_EQ(items[i].id, expected[i].id);
    EXPECT_EQ(items[i].text, expected[i].text);
    EXPECT_EQ(items[i].accelerator, expected[i].accelerator);
    EXPECT_EQ(items[i].gtk_accelerator, expected[i].gtk);
    // About has no accelerator, so it is the only item whose two spellings are not round-tripped
    // through to_gtk_accelerator.
    if (!items[i].accelerator.empty()) {
      EXPECT_EQ(to_gtk_accelerator(items[i].accelerator), items[i].gtk_accelerator);
    }
  }
  // The view names are separate from the item texts: the "release" view is the item shown as
  // "Export".
  EXPECT_EQ(kViewItems[0].view, "tracks");
  EXPECT_EQ(kViewItems[1].view, "sound");
  EXPECT_EQ(kViewItems[2].view, "release");
}

TEST(MenuRouting, EveryItemToItsAction) {
  struct Case {
    std::string_view id;
    MenuActionKind kind;
    std::string_view argument;
  };
  // Ids are matched exactly. A different case ("MORVA-QUIT") or a near miss ("morva-view-export")
  // is ignored, just like the shell's own "quit". Actions that take no argument carry an empty
  // one.
  const std::vector<Case> cases = {
      {"morva-log", MenuActionKind::toggle_log, ""},
      {"morva-quit", MenuActionKind::quit_or_ask, ""},
      {"morva-about", MenuActionKind::open_small_window, "about"},
      {"morva-settings", MenuActionKind::open_small_window, "settings"},
      {"morva-view-tracks", MenuActionKind::show_view, "tracks"},
      {"morva-view-sound", MenuActionKind::show_view, "sound"},
      {"morva-view-release", MenuActionKind::show_view, "release"},
      // The shell's own items and anything unknown are left to the shell.
      {"quit", MenuActionKind::ignored, ""},
      {"MORVA-QUIT", MenuActionKind::ignored, ""},
      {"morva-view-export", MenuActionKind::ignored, ""},
      {"", MenuActionKind::ignored, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const MenuAction action = route_menu_event(c.id);
    EXPECT_EQ(action.kind, c.kind);
    EXPECT_EQ(action.argument, c.argument);
  }
}

TEST(MenuRouting, ControlThreeShowsTheReleaseView) {
  // Finds the id bound to "<Control>3" in the default-built menu. If nothing is bound to it, id
  // stays empty, routes to ignored, and the kind check fails.
  const MenuBuild build = build_menu_model({});
  std::string id;
  for (const BoundAccelerator& bound : menu_accelerators(build.menu)) {
    if (bound.accelerator == "<Control>3") id = bound.id;
  }
  const MenuAction action = route_menu_event(id);
  EXPECT_EQ(action.kind, MenuActionKind::show_view);
  EXPECT_EQ(kShowViewEvent, "show-view");
  EXPECT_EQ(show_view_payload(action.argument), "\"release\"");
  EXPECT_EQ(view_asked_text(action.argument), "the view “release” asked for from the menu");
}

TEST(MenuEvents, NamesPayloadsAndTexts) {
  EXPECT_EQ(kToggleLogEvent, "toggle-log");
  EXPECT_EQ(kToggleLogPayload, "null");
  EXPECT_EQ(show_view_payload("tracks"), "\"tracks\"");
  EXPECT_EQ(kLogToggledText, "the log drawer toggled from the menu");
  EXPECT_EQ(small_window_failed_text("about", "no display"), "the about window: no display");
}

// GTK has no default menu: the bar reads "Brindlow · View", Quit closing the one application menu.
TEST(MenuBuild, EmptyDefaultMenuGetsOneApplicationMenuAndAViewMenu) {
  // With an empty default there is no Quit to replace, so menu_replaced stays false. Quit is
  // appended after a separator to the one Brindlow menu, and View is a second menu of its own.
  const MenuBuild build = build_menu_model({});
  EXPECT_FALSE(build.menu_replaced);
  ASSERT_EQ(build.menu.entries.size(), 2u);
  EXPECT_EQ(submenu_at(build.menu, 0).text, "Brindlow");
  EXPECT_EQ(item_ids(submenu_at(build.menu, 0)),
            (std::vector<std::string>{"morva-settings", "morva-about", "", "morva-quit"}));
  // The separator is the entry with the empty id at index 2. The empty-id check alone does not
  // prove it is a separator, so is_separator is asked directly.
  EXPECT_TRUE(is_separator(submenu_at(build.menu, 0).items.at(2)));
  EXPECT_FALSE(is_separator(submenu_at(build.menu, 0).items.at(3)));
  EXPECT_EQ(submenu_at(build.menu, 1).text, "View");
  EXPECT_EQ(item_ids(submenu_at(build.menu, 1)), kViewIds);
  EXPECT_EQ(build.log_texts,
            (std::vector<std::string>{
                "no predefined Quit found; Quit Brindlow added to the Brindlow menu",
                "“Settings…” and “About Brindlow” in a menu of their own",
                "no View menu found; “Tracks”, “Sound”, “Export” and “Log” added in a View menu of its own"}));
}

// Whatever the default menu holds, no two top-level menus share a title the application gave.
TEST(MenuBuild, NoTwoMenusOfTheApplicationShareATitle) {
  // Three defaults: empty, one whose File menu holds the shell's own "_Quit", and one holding only
  // Exit. Each built bar must have exactly one Brindlow menu, one View menu and one morva-quit.
  std::vector<MenuBar> defaults(3);
  defaults[1].entries.push_back(Submenu{"File", {{"quit", "_Quit", "<Control>q"}}});
  defaults[2].entries.push_back(Submenu{"File", {{"exit", "Exit", ""}}});
  for (std::size_t i = 0; i < defaults.size(); ++i) {
    SCOPED_TRACE(i);
    const MenuBuild build = build_menu_model(defaults[i]);
    std::vector<std::string> titles;
    for (const MenuEntry& entry : build.menu.entries) titles.push_back(std::get<Submenu>(entry).text);
    EXPECT_EQ(std::count(titles.begin(), titles.end(), "Brindlow"), 1);
    EXPECT_EQ(std::count(titles.begin(), titles.end(), "View"), 1);
    std::size_t quits = 0;
    for (const MenuEntry& entry : build.menu.entries) {
      for (const MenuItem& item : std::get<Submenu>(entry).items) quits += item.id == "morva-quit";
    }
    EXPECT_EQ(quits, 1u);
  }
}

TEST(MenuBuild, MarkedQuitIsReplacedAtTheEndOfItsSubmenu) {
  // Each mnemonic marker before "Quit" still marks it as Quit. The marked item is removed and
  // morva-quit is appended after Close at the end of File. Because Quit now lives in File, the
  // Brindlow menu holds only Settings and About, with no separator.
  for (const std::string_view marker : {"&", "_", "&&"}) {
    SCOPED_TRACE(marker);
    MenuBar defaults;
    defaults.entries.push_back(
        Submenu{"&File", {{"", std::string{marker} + "Quit", "<Control>w"}, {"close", "Close", ""}}});
    const MenuBuild build = build_menu_model(defaults);
    EXPECT_TRUE(build.menu_replaced);
    EXPECT_EQ(item_ids(submenu_at(build.menu, 0)), (std::vector<std::string>{"close", "morva-quit"}));
    ASSERT_EQ(build.menu.entries.size(), 3u);  // File, Brindlow (Settings, About), View
    EXPECT_EQ(item_ids(submenu_at(build.menu, 1)), (std::vector<std::string>{"morva-settings", "morva-about"}));
    ASSERT_FALSE(build.log_texts.empty());
    // The submenu's title is logged as given, marker included.
    EXPECT_EQ(build.log_texts.front(), "the menu's Quit replaced in “&File”");
  }
}

TEST(MenuBuild, ExitIsNotQuit) {
  MenuBar defaults;
  // Neither "Exit" nor "quit quietly" counts as Quit, so nothing is replaced.
  defaults.entries.push_back(Submenu{"File", {{"exit", "Exit", ""}, {"quiet", "quit quietly", ""}}});
  // A top-level item is not searched for Quit, so a new Brindlow menu with its own Quit is added.
  defaults.entries.push_back(MenuItem{"top-quit", "Quit", ""});  // not inside a submenu: not walked
  const MenuBuild build = build_menu_model(defaults);
  EXPECT_FALSE(build.menu_replaced);
  EXPECT_EQ(item_ids(submenu_at(build.menu, 0)), (std::vector<std::string>{"exit", "quiet"}));
  // File, top-quit, Brindlow and View: the new menus come after the default entries, so Brindlow
  // sits at index 2.
  ASSERT_EQ(build.menu.entries.size(), 4u);
  EXPECT_EQ(submenu_at(build.menu, 2).text, "Brindlow");
  EXPECT_EQ(item_ids(submenu_at(build.menu, 2)),
            (std::vector<std::string>{"morva-settings", "morva-about", "", "morva-quit"}));
  // The top-level item is kept and can still be found by find_menu_item.
  EXPECT_NE(find_menu_item(build.menu, "top-quit"), nullptr);
}

TEST(MenuBuild, OnlyTheFirstSubmenuWithQuitsIsChanged) {
  MenuBar defaults;
  defaults.entries.push_back(Submenu{"Edit", {{"undo", "Undo", "<Control>z"}}});
  defaults.entries.push_back(
      Submenu{"App", {{"q1", "Quit", "<Control>q"}, {"hide", "Hide", "<Control>h"}, {"q2", "Quit All", ""}}});
  defaults.entries.push_back(Submenu{"Window", {{"q3", "Quit Window", ""}}});
  const MenuBuild build = build_menu_model(defaults);
  EXPECT_TRUE(build.menu_replaced);
  EXPECT_EQ(item_ids(submenu_at(build.menu, 1)), (std::vector<std::string>{"hide", "morva-quit"}));
  EXPECT_EQ(item_ids(submenu_at(build.menu, 2)), std::vector<std::string>{"q3"});
  EXPECT_EQ(build.log_texts.front(), "the menu's Quit replaced in “App”");
  // Removing q1 frees <Control>q for morva-quit, so no accelerator is bound twice.
  EXPECT_TRUE(duplicate_accelerators(build.menu).empty());
}

TEST(MenuBuild, ViewItemsJoinAnExistingViewMenu) {
  // A View title carrying a marker still matches, but "Views" does not. The view items are
  // appended after the existing Full Screen item, and Views stays empty.
  for (const std::string_view title : {"View", "&View", "_View"}) {
    SCOPED_TRACE(title);
    MenuBar defaults;
    defaults.entries.push_back(Submenu{std::string{title}, {{"full", "Enter Full Screen", "F11"}}});
    defaults.entries.push_back(Submenu{"Views", {}});
    const MenuBuild build = build_menu_model(defaults);
    std::vector<std::string> expected{"full"};
    expected.insert(expected.end(), kViewIds.begin(), kViewIds.end());
    EXPECT_EQ(item_ids(submenu_at(build.menu, 0)), expected);
    EXPECT_TRUE(submenu_at(build.menu, 1).items.empty());
    EXPECT_EQ(build.log_texts.back(), "“Tracks”, “Sound”, “Export” and “Log” added to the View menu");
    // Only one menu is added: Brindlow, holding Settings, About and Quit, after the two default
    // menus.
    EXPECT_EQ(build.menu.entries.size(), 3u);  // View, Views, Brindlow (Settings, About, Quit)
  }
}

// find_menu_item searches top-level items as well as submenus. The built item's accelerator field
// holds the GTK spelling, not the cross-platform one.
TEST(MenuWalk, FindsItemsInSubmenusAndAtTheTop) {
  MenuBar defaults;
  defaults.entries.push_back(MenuItem{"help", "Help", "F1"});
  const MenuBuild build = build_menu_model(defaults);
  const MenuItem* release = find_menu_item(build.menu, "morva-view-release");
  ASSERT_NE(release, nullptr);
  EXPECT_EQ(release->text, "Export");
  EXPECT_EQ(release->accelerator, "<Control>3");
  ASSERT_NE(find_menu_item(build.menu, "help"), nullptr);
  EXPECT_EQ(find_menu_item(build.menu, "morva-nothing"), nullptr);
  const MenuItem* about = find_menu_item(build.menu, "morva-about");
  ASSERT_NE(about, nullptr);
  EXPECT_TRUE(about->accelerator.empty());
}

TEST(MenuWalk, EveryAcceleratorBoundOnce) {
  const MenuBuild build = build_menu_model({});
  const std::vector<BoundAccelerator> bound = menu_accelerators(build.menu);
  std::vector<std::string> accelerators;
  for (const BoundAccelerator& b : bound) accelerators.push_back(b.accelerator);
  // The order follows the built bar. First the Brindlow menu: Settings, then Quit, with About
  // skipped because it has none. Then the View menu.
  EXPECT_EQ(accelerators, (std::vector<std::string>{"<Control>comma", "<Control>q", "<Control>1", "<Control>2",
                                                    "<Control>3", "<Control><Shift>l"}));
  EXPECT_TRUE(duplicate_accelerators(build.menu).empty());
}

// Three items share <Control>1: two in a submenu and one at the top level. The accelerator must be
// reported once, not once per extra binding.
TEST(MenuWalk, DuplicateAcceleratorsAreFoundOnce) {
  MenuBar defaults;
  defaults.entries.push_back(Submenu{"Edit", {{"a", "A", "<Control>1"}, {"b", "B", "<Control>1"}}});
  defaults.entries.push_back(MenuItem{"c", "C", "<Control>1"});
  const MenuBuild build = build_menu_model(defaults);
  EXPECT_EQ(duplicate_accelerators(build.menu), std::vector<std::string>{"<Control>1"});
}

}  // namespace
}  // namespace morva
