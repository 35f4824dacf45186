// The tray menu: what GTK is given for each model, what a new model changes, the native menus
// and the icon's pictures.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <gdk-pixbuf/gdk-pixbuf.h>

#include "files.hpp"
#include "gui.hpp"
#include "tray.hpp"

namespace {

using namespace tarvex;
using ui::Entry;
using Kind = ui::Entry::Kind;

// Shorthands for the commands the sample menu uses. lang keeps its code, so lang("en") and
// lang("de") are different commands with different ids.
Command quit() { return Command{Command::Quit{}}; }
Command screen() { return Command{Command::Screen{}}; }
Command lang(std::string code) { return Command{Command::Lang{std::move(code)}}; }

// The base model for every test here. Its positions matter to the tests: 0 and 1 are text lines, 2
// is a separator, 3 is the screen check, 4 is the Language submenu, 5 is the disabled Stop action
// and 6 is Quit. The underscores in "acme_corp" and "Stop_listening" test label escaping.
// Deutsch's extra false argument makes that check disabled.
Menu sample() {
    Menu m;
    m.tooltip = "Corvale: ready";
    m.icon = IconState::Ready;
    m.items = {
        Item::text("Signed in as acme_corp"),
        Item::text("No call"),
        Item::separator(),
        Item::check("Share the screen", screen(), true),
        Item::submenu("Language", {Item::check("English", lang("en"), true), Item::separator(),
                                   Item::check("Deutsch", lang("de"), false, false)}),
        Item::action("Stop_listening", Command{Command::Stop{}}, false),
        Item::action("Quit", quit()),
    };
    return m;
}

// GTK reads a single underscore in a menu label as a mnemonic marker when use_underline is on.
// Doubling each one shows it literally, so "acme_corp_2" becomes "acme__corp__2". Characters other
// than underscores, such as the ellipsis, pass through unchanged.
TEST(TrayLabelTest, DoublesEveryUnderscoreAndNothingElse) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {"Quit", "Quit"},
        {"_", "__"},
        {"acme_corp_2", "acme__corp__2"},
        {"__init", "____init"},
        {"Listening\u2026 2:05 _x_", "Listening\u2026 2:05 __x__"},
    };
    // The input is streamed into the failure message, so a failing case names itself.
    for (const auto& [in, out] : cases) EXPECT_EQ(ui::label(in), out) << in;
}

TEST(TrayDescribeTest, MakesEachItemKindItsEntry) {
    // Entry fields, as these cases show, are kind, escaped label, command id, enabled, checked and
    // children. Text lines come out disabled with no id. A submenu is enabled but carries no id of
    // its own.
    const std::vector<Entry> got = ui::describe(sample().items);
    // The submenu's child ids come from Command::id rather than literals, so this test does not
    // depend on how a Lang command spells its code.
    const std::vector<Entry> want = {
        {Kind::Text, "Signed in as acme__corp", "", false, false, {}},
        {Kind::Text, "No call", "", false, false, {}},
        {Kind::Separator, "", "", false, false, {}},
        {Kind::Check, "Share the screen", "screen", true, true, {}},
        {Kind::Submenu,
         "Language",
         "",
         true,
         false,
         {{Kind::Check, "English", lang("en").id(), true, true, {}},
          {Kind::Separator, "", "", false, false, {}},
          {Kind::Check, "Deutsch", lang("de").id(), false, false, {}}}},
        {Kind::Action, "Stop__listening", "stop", false, false, {}},
        {Kind::Action, "Quit", "quit", true, false, {}},
    };
    EXPECT_EQ(got, want);
}

// Changes holds four flags in this order: rebuild the menu, relabel text lines, new picture, new
// tooltip. Only an edit confined to text-line labels avoids a rebuild. The picture and tooltip
// flags are reported whether or not a rebuild is also needed.
TEST(TrayChangesTest, RebuildsOnlyWhenMoreThanTextLinesChanged) {
    using C = ui::Changes;
    struct Case {
        const char* what;
        // A plain function pointer is enough because every edit below is a captureless lambda.
        void (*edit)(Menu&);
        C want;
    };
    // Index-based edits refer to sample()'s positions. The enabled-flag case relies on
    // Item::action defaulting to enabled, while sample has Stop disabled.
    const std::vector<Case> cases = {
        {"nothing", [](Menu&) {}, C{}},
        {"a text line", [](Menu& m) { m.items[1] = Item::text("Zoom call"); }, C{false, true, false, false}},
        {"a text line and the picture",
         [](Menu& m) {
             // A text line and the picture change together: the texts and icon flags are both set
             // and no rebuild is needed.
             m.items[0] = Item::text("Signed in as other");
             m.icon = IconState::CallDetected;
         },
         C{false, true, true, false}},
        {"the picture", [](Menu& m) { m.icon = IconState::Listening; }, C{false, false, true, false}},
        {"the tooltip", [](Menu& m) { m.tooltip = "Corvale: listening"; }, C{false, false, false, true}},
        {"a checked flag", [](Menu& m) { m.items[3] = Item::check("Share the screen", screen(), false); },
         C{true, false, false, false}},
        {"an enabled flag", [](Menu& m) { m.items[5] = Item::action("Stop_listening", Command{Command::Stop{}}); },
         C{true, false, false, false}},
        {"a command", [](Menu& m) { m.items[6] = Item::action("Quit", Command{Command::Open{}}); },
         C{true, false, false, false}},
        {"an action's label", [](Menu& m) { m.items[6] = Item::action("Quit Corvale", quit()); },
         C{true, false, false, false}},
        {"a submenu's label",
         [](Menu& m) { std::get<Item::Submenu>(m.items[4].v).label = "Sprache"; },
         C{true, false, false, false}},
        {"a submenu's child",
         [](Menu& m) { std::get<Item::Submenu>(m.items[4].v).items.pop_back(); },
         C{true, false, false, false}},
        {"a text line that became a separator", [](Menu& m) { m.items[1] = Item::separator(); },
         C{true, false, false, false}},
        {"an entry more", [](Menu& m) { m.items.push_back(Item::separator()); }, C{true, false, false, false}},
        {"an entry more and the tooltip",
         [](Menu& m) {
             // A structural edit paired with a tooltip edit: rebuild and tooltip both come back
             // set, with the texts flag clear.
             m.items.push_back(Item::separator());
             m.tooltip = "x";
         },
         C{true, false, false, true}},
    };
    // Each case edits a fresh sample, so edits never pile up across cases. changes takes the old
    // model first and the new one second.
    for (const Case& c : cases) {
        Menu next = sample();
        c.edit(next);
        EXPECT_EQ(ui::changes(sample(), next), c.want) << c.what;
    }
}

// ---- on the display ----

std::vector<GtkWidget*> children(GtkMenu* menu) {
    std::vector<GtkWidget*> out;
    // gtk_container_get_children returns a new list that does not own its widgets. Freeing just
    // the list leaves the items to the menu.
    GList* list = gtk_container_get_children(GTK_CONTAINER(menu));
    for (GList* at = list; at != nullptr; at = at->next) out.push_back(GTK_WIDGET(at->data));
    g_list_free(list);
    return out;
}

std::string text_of(GtkWidget* item) {
    // Items without a label, such as separators, return null here, which is mapped to an empty
    // string.
    const char* label = gtk_menu_item_get_label(GTK_MENU_ITEM(item));
    return label != nullptr ? label : "";
}

class TrayNativeTest : public ::testing::Test {
protected:
    void SetUp() override {
        TARVEX_NEED_GUI();
        // The handler is process-wide and records each chosen id in order of activation.
        ui::set_menu_handler([this](std::string_view id) { chosen.emplace_back(id); });
    }
    // Cleared so that activations in later tests never write into this fixture's vector after it
    // is gone.
    void TearDown() override { ui::set_menu_handler(nullptr); }

    std::vector<std::string> chosen;
};

TEST_F(TrayNativeTest, BuildsLabelsFlagsAndChecksAndSendsTheIdsOfActionsAndChecks) {
    // NativeMenu owns the GTK menu and keeps the text-line items in model order in texts. These
    // are the widgets that later relabelling updates in place.
    ui::NativeMenu native = ui::native_menu(sample().items);
    const std::vector<GtkWidget*> top = children(native.menu.get());
    // One widget per model item, separators included.
    ASSERT_EQ(top.size(), 7u);

    ASSERT_EQ(native.texts.size(), 2u);
    EXPECT_EQ(GTK_WIDGET(native.texts[0]), top[0]);
    EXPECT_EQ(GTK_WIDGET(native.texts[1]), top[1]);
    EXPECT_EQ(text_of(top[0]), "Signed in as acme__corp");
    // The escaped label plus use_underline makes GTK show a single underscore again. Text lines
    // are insensitive.
    EXPECT_TRUE(gtk_menu_item_get_use_underline(GTK_MENU_ITEM(top[0])));
    EXPECT_FALSE(gtk_widget_get_sensitive(top[0]));
    EXPECT_TRUE(GTK_IS_SEPARATOR_MENU_ITEM(top[2]));

    ASSERT_TRUE(GTK_IS_CHECK_MENU_ITEM(top[3]));
    EXPECT_TRUE(gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(top[3])));
    EXPECT_TRUE(gtk_widget_get_sensitive(top[3]));

    GtkWidget* sub = gtk_menu_item_get_submenu(GTK_MENU_ITEM(top[4]));
    ASSERT_NE(sub, nullptr);
    EXPECT_EQ(text_of(top[4]), "Language");
    const std::vector<GtkWidget*> inner = children(GTK_MENU(sub));
    ASSERT_EQ(inner.size(), 3u);
    EXPECT_TRUE(gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(inner[0])));
    EXPECT_TRUE(GTK_IS_SEPARATOR_MENU_ITEM(inner[1]));
    EXPECT_FALSE(gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(inner[2])));
    // The fourth argument to Item::check became the item's sensitivity.
    EXPECT_FALSE(gtk_widget_get_sensitive(inner[2]));

    EXPECT_EQ(text_of(top[5]), "Stop__listening");
    EXPECT_FALSE(gtk_widget_get_sensitive(top[5]));
    EXPECT_EQ(text_of(top[6]), "Quit");
    EXPECT_TRUE(gtk_widget_get_sensitive(top[6]));

    // Only actions and checks reach the handler; text lines and submenus carry no id.
    for (GtkWidget* item : {top[0], top[4], top[6], top[3], inner[0]}) gtk_menu_item_activate(GTK_MENU_ITEM(item));
    // Ids arrive in activation order: Quit, then the screen check, then English. The text line and
    // the submenu add nothing. The disabled Stop item is never activated.
    EXPECT_EQ(chosen, (std::vector<std::string>{"quit", "screen", lang("en").id()}));
    // Every emitted id parses back into a command through Command::from_id.
    for (const std::string& id : chosen) EXPECT_TRUE(Command::from_id(id).has_value()) << id;
}

TEST_F(TrayNativeTest, AChosenCheckKeepsTheMarkOfTheModelUntilANewModel) {
    // One check starts marked and one unmarked, so both directions of GTK's toggle on activation
    // are covered.
    const std::vector<Item> items = {Item::check("Capture the call's screen", Command{Command::Screen{}}, true),
                                     Item::check("Start listening", Command{Command::Auto{}}, false)};
    ui::NativeMenu native = ui::native_menu(items);
    const std::vector<GtkWidget*> top = children(native.menu.get());
    ASSERT_EQ(top.size(), 2u);
    // Chosen twice each: the app is told every time, and the marks stay as the model has them
    // (choosing what is chosen changes nothing in the app, so no new model would put it back).
    for (int round = 0; round < 2; ++round)
        for (GtkWidget* item : top) gtk_menu_item_activate(GTK_MENU_ITEM(item));
    // Every activation reaches the handler, including choosing the check that is already marked.
    EXPECT_EQ(chosen, (std::vector<std::string>{"screen", "auto", "screen", "auto"}));
    EXPECT_TRUE(gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(top[0])));
    EXPECT_FALSE(gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(top[1])));
}

TEST(TrayPictureTest, WritesEachStateAsAPrivatePngOfThatPicture) {
    TARVEX_NEED_GUI();
    // mkdtemp replaces the XXXXXX in place in this writable array.
    char temp[] = "/tmp/tarvex-tray-XXXXXX";
    ASSERT_NE(mkdtemp(temp), nullptr);
    const std::filesystem::path top = temp;
    const std::filesystem::path folder = top / "icons";
    ASSERT_TRUE(files::private_folder(folder).ok());

    struct stat st {};
    ASSERT_EQ(stat(folder.c_str(), &st), 0);
    // Masking with 07777 drops the file-type bits, leaving only permission bits to compare.
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    for (IconState state : {IconState::Offline, IconState::Ready, IconState::CallDetected, IconState::Listening}) {
        auto file = ui::write_picture(folder, state);
        ASSERT_TRUE(file.ok()) << file.error().text();
        // The file name is icon_name(state) plus ".png" inside the folder. The tray later refers
        // to the icon by that name with the folder as theme path.
        EXPECT_EQ(*file, folder / (ui::icon_name(state) + ".png"));
        ASSERT_EQ(stat(file->c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);

        GError* error = nullptr;
        GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(file->c_str(), &error);
        ASSERT_NE(pixbuf, nullptr) << error->message;
        // Each picture is a 32 by 32 image with an alpha channel.
        ASSERT_EQ(gdk_pixbuf_get_width(pixbuf), 32);
        ASSERT_EQ(gdk_pixbuf_get_height(pixbuf), 32);
        ASSERT_TRUE(gdk_pixbuf_get_has_alpha(pixbuf));
        // icon::draw gives 32 rows of 32 times 4 = 128 bytes. Pixbuf rows may be padded, so the
        // file is read by rowstride. For example, y=1, x=0 compares pixels[stride] with want[128].
        const icon::Picture want = icon::draw(state);
        const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
        const int stride = gdk_pixbuf_get_rowstride(pixbuf);
        int wrong = 0;
        for (int y = 0; y < 32; ++y)
            for (int x = 0; x < 32 * 4; ++x) wrong += pixels[y * stride + x] != want[static_cast<std::size_t>(y * 128 + x)];
        EXPECT_EQ(wrong, 0) << ui::icon_name(state);
        g_object_unref(pixbuf);
    }
    // Written again over itself, with nothing left beside it.
    ASSERT_TRUE(ui::write_picture(folder, IconState::Ready).ok());
    // Rewriting Ready replaces its file in place and leaves no extra file, so the folder still
    // holds exactly four entries.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), 4);
    std::filesystem::remove_all(top);
}

class TrayIconTest : public TrayNativeTest {
protected:
    void SetUp() override {
        TrayNativeTest::SetUp();
        // If the base setup skipped the test for lack of a GUI, nothing more is built.
        if (IsSkipped()) return;
        char temp[] = "/tmp/tarvex-tray-XXXXXX";
        ASSERT_NE(mkdtemp(temp), nullptr);
        folder = temp;
        // Made owner-only, matching the mode private_folder gives a picture folder.
        chmod(temp, 0700);
        auto made = ui::make_tray(sample(), folder);
        ASSERT_TRUE(made.ok()) << made.error().text();
        // The tray sits in an optional so that TearDown can destroy it before the folder goes
        // away.
        shown.emplace(std::move(made).value());
    }
    void TearDown() override {
        // The tray goes first, then its folder, then the menu handler.
        shown.reset();
        if (!folder.empty()) std::filesystem::remove_all(folder);
        TrayNativeTest::TearDown();
    }

    AppIndicator* icon() { return shown->icon.get(); }
    std::string icon_now() { return app_indicator_get_icon(icon()); }
    std::string title_now() { return app_indicator_get_title(icon()); }

    std::filesystem::path folder;
    std::optional<ui::Tray> shown;
};

// The counter lives on the item as object data under "relabels". An item never counted reads as 0,
// because its data is null.
int relabels(GtkMenuItem* item) { return GPOINTER_TO_INT(g_object_get_data(G_OBJECT(item), "relabels")); }

void count_relabels(GtkMenuItem* item) {
    // notify::label fires on every change to the label property. The unary plus turns the
    // captureless lambda into a function pointer for G_CALLBACK.
    g_signal_connect(item, "notify::label", G_CALLBACK(+[](GObject* object, GParamSpec*, gpointer) {
                         g_object_set_data(object, "relabels", GINT_TO_POINTER(relabels(GTK_MENU_ITEM(object)) + 1));
                     }),
                     nullptr);
}

TEST_F(TrayIconTest, StartsWithTheModelsPictureTooltipAndMenu) {
    EXPECT_EQ(icon_now(), ui::icon_name(IconState::Ready));
    EXPECT_EQ(title_now(), "Corvale: ready");
    // The indicator finds the picture by name through this theme path, which is the tray's folder.
    EXPECT_EQ(std::string(app_indicator_get_icon_theme_path(icon())), folder.string());
    EXPECT_TRUE(std::filesystem::exists(folder / (ui::icon_name(IconState::Ready) + ".png")));
    EXPECT_EQ(GTK_MENU(app_indicator_get_menu(icon())), shown->native.menu.get());
    EXPECT_EQ(app_indicator_get_status(icon()), APP_INDICATOR_STATUS_ACTIVE);
}

TEST_F(TrayIconTest, AnEqualModelTouchesNothing) {
    GtkMenu* before = shown->native.menu.get();
    for (GtkMenuItem* item : shown->native.texts) count_relabels(item);
    // Applying a model equal to the current one must leave the menu, its labels and the icon
    // untouched.
    ui::apply_menu(*shown, sample());
    EXPECT_EQ(shown->native.menu.get(), before);
    for (GtkMenuItem* item : shown->native.texts) EXPECT_EQ(relabels(item), 0);
    EXPECT_EQ(icon_now(), ui::icon_name(IconState::Ready));
}

TEST_F(TrayIconTest, NewTextLinesAreSetInPlaceOnlyWhereTheyDiffer) {
    GtkMenu* before = shown->native.menu.get();
    const std::vector<GtkWidget*> entries = children(before);
    for (GtkMenuItem* item : shown->native.texts) count_relabels(item);

    Menu next = sample();
    // The new label has an underscore, so the in-place relabel must escape it just as building
    // does.
    next.items[1] = Item::text("Zoom_call going on");
    ui::apply_menu(*shown, next);

    EXPECT_EQ(shown->native.menu.get(), before);
    // The same child widgets remain, proving nothing was rebuilt.
    EXPECT_EQ(children(before), entries);
    EXPECT_EQ(relabels(shown->native.texts[0]), 0);
    EXPECT_EQ(relabels(shown->native.texts[1]), 1);
    EXPECT_EQ(text_of(GTK_WIDGET(shown->native.texts[1])), "Zoom__call going on");
    // The tray keeps the model it last applied, which the next apply_menu compares against.
    EXPECT_EQ(shown->menu, next);
    EXPECT_EQ(icon_now(), ui::icon_name(IconState::Ready));
    EXPECT_EQ(title_now(), "Corvale: ready");
}

TEST_F(TrayIconTest, OtherChangesGiveTheIconANewMenu) {
    GtkMenu* before = shown->native.menu.get();
    Menu next = sample();
    next.items[3] = Item::check("Share the screen", screen(), false);
    next.items[0] = Item::text("Signed in as someone");
    // The checked flag forces a rebuild. The changed text line then comes from the new menu, not
    // from an in-place relabel.
    ui::apply_menu(*shown, next);

    ASSERT_NE(shown->native.menu.get(), before);
    // The rebuilt menu is handed to the indicator, and texts now points into it.
    EXPECT_EQ(GTK_MENU(app_indicator_get_menu(icon())), shown->native.menu.get());
    const std::vector<GtkWidget*> top = children(shown->native.menu.get());
    ASSERT_EQ(top.size(), 7u);
    EXPECT_FALSE(gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(top[3])));
    ASSERT_EQ(shown->native.texts.size(), 2u);
    EXPECT_EQ(GTK_WIDGET(shown->native.texts[0]), top[0]);
    EXPECT_EQ(text_of(top[0]), "Signed in as someone");

    // Items in the rebuilt menu report through the same handler.
    gtk_menu_item_activate(GTK_MENU_ITEM(top[3]));
    EXPECT_EQ(chosen, std::vector<std::string>{"screen"});
}

TEST_F(TrayIconTest, ThePictureAndTheTooltipChangeEachOnTheirOwn) {
    GtkMenu* before = shown->native.menu.get();
    Menu next = sample();
    next.icon = IconState::Listening;
    // A new picture state writes its PNG and switches the icon name without rebuilding the menu.
    ui::apply_menu(*shown, next);
    EXPECT_EQ(icon_now(), ui::icon_name(IconState::Listening));
    EXPECT_TRUE(std::filesystem::exists(folder / (ui::icon_name(IconState::Listening) + ".png")));
    EXPECT_EQ(title_now(), "Corvale: ready");
    EXPECT_EQ(shown->native.menu.get(), before);

    // A tooltip change on its own then updates only the title.
    next.tooltip = "Corvale: listening";
    ui::apply_menu(*shown, next);
    EXPECT_EQ(title_now(), "Corvale: listening");
    EXPECT_EQ(icon_now(), ui::icon_name(IconState::Listening));
    EXPECT_EQ(shown->native.menu.get(), before);
}

TEST_F(TrayIconTest, APictureThatCannotBeWrittenKeepsTheOldOneAndStillTakesTheModel) {
    // Removing the folder makes writing the new picture fail.
    std::filesystem::remove_all(folder);
    Menu next = sample();
    next.icon = IconState::Listening;
    next.tooltip = "Corvale: listening";
    ui::apply_menu(*shown, next);
    EXPECT_EQ(icon_now(), ui::icon_name(IconState::Ready));
    // The tooltip is still applied even though the picture failed.
    EXPECT_EQ(title_now(), "Corvale: listening");
    // Kept, so the same state is not tried again until it changes.
    EXPECT_EQ(shown->menu, next);
}

}  // namespace
