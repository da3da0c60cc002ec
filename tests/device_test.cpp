// The stand-in device: its rendering kit on real EGL, its event, dialog and navigator services,
// and the device console fed through a pipe.
#include "platform/bbutil.h"
#include "platform/bps.h"
#include "platform/dialog.h"
#include "platform/navigator.h"
#include "platform/screen.h"

#include <GLES/gl.h>
#include <gtest/gtest.h>
#include <png.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

#include "platform/host/device.h"

namespace fs = std::filesystem;

namespace {

bool contains(const std::vector<std::string>& lines, const std::string& line) {
    for (const std::string& l : lines)
        if (l == line)
            return true;
    return false;
}

std::string last_report() {
    std::vector<std::string> r = device::reports();
    return r.empty() ? "" : r.back();
}

// --- Rendering kit ---------------------------------------------------------------------------

class Kit : public ::testing::Test {
  protected:
    void SetUp() override {
        device::reset();
        device::set_screen_size(64, 32);
        ASSERT_EQ(bbutil_init_egl(nullptr, BBUTIL_API_GLES1, BBUTIL_WINDOW_AS_CREATED), 0);
        font = bbutil_load_font("/nonexistent/font.otf", 15, device::SCREEN_DPI);
        ASSERT_NE(font, nullptr) << "the fallback font is missing";
    }
    void TearDown() override {
        bbutil_destroy_font(font);
        bbutil_terminate();
        device::set_screen_size(-1, -1);
        device::set_fallback_font(nullptr);
    }
    font_t* font = nullptr;
};

TEST_F(Kit, BytesAbove127DrawTheReplacementGlyph) {
    float box = 0, h = 0, ascii = 0;
    bbutil_measure_text(font, "\x80", &box, &h);
    bbutil_measure_text(font, "A", &ascii, &h);
    EXPECT_GT(box, 0);
    for (int c = 128; c < 256; ++c) {
        const char text[] = {char(c), char(c), 0};
        float w = 0;
        bbutil_measure_text(font, text, &w, &h);
        ASSERT_FLOAT_EQ(w, 2 * box) << "byte " << c;
    }
    // Measure is the sum of advances, so a mixed text adds up.
    float mixed = 0;
    bbutil_measure_text(font,
                        "A\xe9\xff"
                        "A",
                        &mixed, &h);
    EXPECT_FLOAT_EQ(mixed, 2 * ascii + 2 * box);

    // And it is visible: dark ink on a white surface.
    glClearColor(1, 1, 1, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    glOrthof(0, 64, 0, 32, -1, 1);
    glColor4f(0, 0, 0, 1);
    bbutil_render_text(font, "\xff", 10, 5);
    bbutil_swap();
    device::Frame f = device::last_frame();
    int dark = 0;
    for (size_t i = 0; i < f.rgba.size(); i += 4)
        dark += f.rgba[i] < 100;
    EXPECT_GT(dark, 20);
}

TEST_F(Kit, RenderTextRestoresTheEnablesItTouches) {
    for (bool on : {false, true}) {
        SCOPED_TRACE(on ? "all on" : "all off");
        const GLenum caps[] = {GL_TEXTURE_2D, GL_BLEND};
        const GLenum arrays[] = {GL_VERTEX_ARRAY, GL_TEXTURE_COORD_ARRAY};
        for (GLenum c : caps)
            on ? glEnable(c) : glDisable(c);
        for (GLenum a : arrays)
            on ? glEnableClientState(a) : glDisableClientState(a);
        bbutil_render_text(font, "Restore", 1, 1);
        for (GLenum c : caps)
            EXPECT_EQ(glIsEnabled(c), on ? GL_TRUE : GL_FALSE);
        for (GLenum a : arrays)
            EXPECT_EQ(glIsEnabled(a), on ? GL_TRUE : GL_FALSE);
    }
}

TEST_F(Kit, TextureRowsAndFractions) {
    fs::path file =
        fs::temp_directory_path() / ("vellant-kit-" + std::to_string(getpid()) + ".png");
    // 3 x 5: top row red, the others blue.
    std::vector<unsigned char> rgba(3 * 5 * 4, 0);
    for (int i = 0; i < 15; ++i) {
        rgba[i * 4 + (i < 3 ? 0 : 2)] = 255;
        rgba[i * 4 + 3] = 255;
    }
    png_image image;
    memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    image.width = 3;
    image.height = 5;
    image.format = PNG_FORMAT_RGBA;
    ASSERT_TRUE(png_image_write_to_file(&image, file.c_str(), 0, rgba.data(), 0, nullptr));

    int w = 0, h = 0;
    float fx = 0, fy = 0;
    unsigned int tex = 0;
    ASSERT_EQ(bbutil_load_texture(file.c_str(), &w, &h, &fx, &fy, &tex), 0);
    fs::remove(file);
    EXPECT_EQ(w, 3);
    EXPECT_EQ(h, 5);
    EXPECT_FLOAT_EQ(fx, 2.5f / 4);
    EXPECT_FLOAT_EQ(fy, 4.5f / 8);
    EXPECT_NE(tex, 0u);

    // Draw the texture's row 0 and row 4 (picture bottom and top) as points of the surface.
    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    glOrthof(0, 64, 0, 32, -1, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    glEnable(GL_TEXTURE_2D);
    glBindTexture(GL_TEXTURE_2D, tex);
    glEnableClientState(GL_VERTEX_ARRAY);
    glEnableClientState(GL_TEXTURE_COORD_ARRAY);
    const GLfloat quad[] = {0, 0, 64, 0, 0, 32, 64, 32};
    const GLfloat coords[] = {0, 0, fx, 0, 0, fy, fx, fy};
    glVertexPointer(2, GL_FLOAT, 0, quad);
    glTexCoordPointer(2, GL_FLOAT, 0, coords);
    glColor4f(1, 1, 1, 1);
    glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    glDisable(GL_TEXTURE_2D);
    bbutil_swap();
    device::Frame f = device::last_frame();
    EXPECT_EQ(f.at(32, 0)[2], 255) << "bottom row is blue";
    // The top edge samples between the top two rows, mostly the top one.
    EXPECT_GT(f.at(32, 31)[0], 200) << "top row is red";
    EXPECT_GT(f.at(63, 31)[0], 200) << "the padding stays outside the fractions";
    EXPECT_GT(f.at(63, 0)[2], 200);

    const char* bad[] = {"/nonexistent.png", "/proc/self/status"};
    for (const char* path : bad) {
        SCOPED_TRACE(path);
        unsigned int t = 0;
        EXPECT_NE(bbutil_load_texture(path, nullptr, nullptr, &fx, &fy, &t), 0);
        EXPECT_EQ(t, 0u);
    }
}

TEST_F(Kit, FramesAreSavedAsPictures) {
    fs::path file =
        fs::temp_directory_path() / ("vellant-shot-" + std::to_string(getpid()) + ".png");
    // Nothing presented on the surface yet: there is no frame to save.
    EXPECT_EQ(device::last_frame().width, 0);
    EXPECT_FALSE(device::save_frame_png(file));
    EXPECT_FALSE(fs::exists(file));

    glClearColor(0, 1, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    glEnable(GL_SCISSOR_TEST);
    glScissor(0, 24, 64, 8); // the top 8 rows red
    glClearColor(1, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    glDisable(GL_SCISSOR_TEST);
    bbutil_swap();
    ASSERT_TRUE(device::save_frame_png(file));

    png_image image;
    memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    ASSERT_TRUE(png_image_begin_read_from_file(&image, file.c_str()));
    image.format = PNG_FORMAT_RGB;
    std::vector<unsigned char> rgb(PNG_IMAGE_SIZE(image));
    ASSERT_TRUE(png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr));
    fs::remove(file);
    EXPECT_EQ(image.width, 64u);
    EXPECT_EQ(image.height, 32u);
    EXPECT_EQ(rgb[0], 255) << "the file's first row is the top of the screen";
    EXPECT_EQ(rgb[rgb.size() - 2], 255) << "and its last row the bottom";

    // The frame outlives the surface for a last look.
    bbutil_terminate();
    EXPECT_EQ(device::last_frame().width, 64);
}

TEST(KitWithoutDisplay, FailsCleanlyAndStaysHarmless) {
    device::reset();
    const char* settings[] = {"none", "0x0", "12", "-5x10", "100000x100000"};
    for (const char* setting : settings) {
        SCOPED_TRACE(setting);
        setenv("VELLANT_SCREEN_SIZE", setting, 1);
        ::testing::internal::CaptureStderr();
        EXPECT_NE(bbutil_init_egl(nullptr, BBUTIL_API_GLES1, BBUTIL_WINDOW_AS_CREATED), 0);
        EXPECT_NE(::testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(egl_surf, EGL_NO_SURFACE);
        bbutil_terminate();
    }
    unsetenv("VELLANT_SCREEN_SIZE");

    // Without a display the kit does nothing and says nothing.
    ::testing::internal::CaptureStderr();
    font_t* font = bbutil_load_font("/nonexistent/font.otf", 15, 170);
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(font, nullptr);
    float w = 1, h = 1;
    bbutil_measure_text(nullptr, "text", &w, &h);
    EXPECT_EQ(w, 0);
    EXPECT_EQ(h, 0);
    ::testing::internal::CaptureStderr();
    bbutil_render_text(nullptr, "text", 0, 0);
    bbutil_swap();
    bbutil_terminate();
    bbutil_destroy_font(nullptr);
    // The status line is still followed, for tests that draw without a display.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "device: status \"text\"\n");
    EXPECT_EQ(device::last_frame().width, 0);
    EXPECT_FALSE(device::save_frame_png("/tmp/never-written.png"));
}

TEST(KitFonts, NoFontAtAllGivesNull) {
    device::reset();
    device::set_screen_size(16, 16);
    ASSERT_EQ(bbutil_init_egl(nullptr, BBUTIL_API_GLES1, BBUTIL_WINDOW_AS_CREATED), 0);
    device::set_fallback_font("");
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(bbutil_load_font("/nonexistent/font.otf", 15, 170), nullptr);
    device::set_fallback_font("/etc/hostname"); // exists, is no font
    EXPECT_EQ(bbutil_load_font("/nonexistent/font.otf", 15, 170), nullptr);
    EXPECT_NE(::testing::internal::GetCapturedStderr(), "");
    device::set_fallback_font(nullptr);
    bbutil_terminate();
    device::set_screen_size(-1, -1);
}

// --- Events, dialogs and the navigator ---------------------------------------------------------

class Services : public ::testing::Test {
  protected:
    void SetUp() override { device::reset(); }
    void TearDown() override { device::reset(); }

    bps_event_t* next() {
        bps_event_t* e = nullptr;
        EXPECT_EQ(bps_get_event(&e, -1), BPS_SUCCESS);
        return e;
    }

    dialog_instance_t alert(const char* text) {
        dialog_instance_t d = 0;
        EXPECT_EQ(dialog_create_alert(&d), 0);
        EXPECT_EQ(dialog_set_alert_message_text(d, text), 0);
        EXPECT_EQ(dialog_add_button(d, "CANCEL", true, "Confirm Cancel", true), 0);
        EXPECT_EQ(dialog_add_button(d, "OK", true, "Confirm OK", true), 0);
        EXPECT_EQ(dialog_show(d), 0);
        return d;
    }
};

TEST_F(Services, NavigatorEventsWakeUpsAndTheEnd) {
    device::push_swipe();
    device::push_wakeup();
    device::push_exit();
    bps_event_t* e = next();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(bps_event_get_domain(e), navigator_get_domain());
    EXPECT_EQ(bps_event_get_code(e), unsigned(NAVIGATOR_SWIPE_DOWN));
    EXPECT_EQ(next(), nullptr);
    e = next();
    EXPECT_EQ(bps_event_get_code(e), unsigned(NAVIGATOR_EXIT));
    // Nothing more queued and nobody to ask: the user has left.
    e = next();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(bps_event_get_code(e), unsigned(NAVIGATOR_EXIT));
    EXPECT_NE(navigator_get_domain(), dialog_get_domain());
}

TEST_F(Services, IdleHandlerAnswersDialogsAsTheyOpen) {
    int calls = 0;
    device::set_idle_handler([&] {
        if (++calls == 1)
            device::press("OK");
    });
    dialog_instance_t d = alert("Install shared/a.bar?");
    bps_event_t* e = next();
    EXPECT_EQ(dialog_event_get_dialog_instance(e), d);
    EXPECT_EQ(bps_event_get_code(next()), unsigned(NAVIGATOR_EXIT));
    EXPECT_EQ(calls, 2);
    dialog_destroy(d);
}

TEST_F(Services, AlertAnswerCarriesTheButton) {
    dialog_instance_t d = alert("Install shared/sub dir/a.bar?");
    EXPECT_EQ(last_report(),
              "dialog shown alert \"Install shared/sub dir/a.bar?\" buttons: \"CANCEL\" \"OK\"");
    ASSERT_EQ(device::open_dialogs().size(), 1u);
    EXPECT_TRUE(device::open_dialogs()[0].shown);

    ASSERT_TRUE(device::press("OK"));
    EXPECT_FALSE(device::open_dialogs()[0].shown);
    EXPECT_FALSE(device::press("OK")) << "an answered dialog takes no second press";
    bps_event_t* e = next();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(bps_event_get_domain(e), dialog_get_domain());
    EXPECT_EQ(dialog_event_get_dialog_instance(e), d);
    EXPECT_EQ(dialog_event_get_selected_index(e), 1);
    EXPECT_STREQ(dialog_event_get_selected_label(e), "OK");
    EXPECT_STREQ(dialog_event_get_selected_context(e), "Confirm OK");
    EXPECT_EQ(dialog_event_get_login_password(e), nullptr);
    int* indices = reinterpret_cast<int*>(1);
    int count = 7;
    EXPECT_NE(dialog_event_get_popuplist_selected_indices(e, &indices, &count), 0);
    EXPECT_EQ(indices, nullptr);
    EXPECT_EQ(count, 0);

    EXPECT_EQ(dialog_destroy(d), 0);
    EXPECT_EQ(last_report(), "dialog released alert \"Install shared/sub dir/a.bar?\"");
    EXPECT_TRUE(device::open_dialogs().empty());
    EXPECT_NE(dialog_destroy(d), 0) << "a handle is released once";
    EXPECT_NE(dialog_show(d), 0);
}

TEST_F(Services, ContextMenuButtons) {
    dialog_instance_t menu = 0;
    ASSERT_EQ(dialog_create_context_menu(&menu), 0);
    EXPECT_EQ(dialog_set_position(menu, DIALOG_POSITION_TOP), 0);
    EXPECT_EQ(dialog_set_context_menu_coordinates(menu, 0, 0), 0);
    EXPECT_EQ(dialog_context_menu_add_button(menu, "Install", true, "Install Menu", true, 4), 0);
    EXPECT_EQ(dialog_context_menu_add_button(menu, "Guide", true, "Guide Menu", true, 10), 0);
    EXPECT_EQ(dialog_context_menu_add_button(menu, "Hidden", true, "Hidden Menu", false, 10), 0);
    EXPECT_EQ(dialog_context_menu_add_button(menu, "Off", false, "Off Menu", true, 10), 0);
    EXPECT_EQ(dialog_context_menu_add_button(menu, "Bare", true, nullptr, true, 10), 0);
    EXPECT_EQ(dialog_show(menu), 0);
    EXPECT_EQ(last_report(), "dialog shown context_menu \"\" buttons: \"Install\" \"Guide\" "
                             "\"Off\"[disabled] \"Bare\"");
    EXPECT_EQ(device::open_dialogs()[0].buttons[1].icon, 10);
    EXPECT_FALSE(device::press("Hidden"));
    EXPECT_FALSE(device::press("Off"));
    EXPECT_EQ(device::pending_events(), 0u);
    ASSERT_TRUE(device::press("Bare"));
    bps_event_t* e = next();
    EXPECT_EQ(dialog_event_get_selected_index(e), 4);
    EXPECT_EQ(dialog_event_get_selected_context(e), nullptr);
    // A context menu takes no alert text.
    EXPECT_NE(dialog_set_alert_message_text(menu, "x"), 0);
    dialog_destroy(menu);
}

TEST_F(Services, PopupListSelection) {
    dialog_instance_t list = 0;
    ASSERT_EQ(dialog_create_popuplist(&list), 0);
    EXPECT_EQ(dialog_set_size(list, DIALOG_SIZE_LARGE), 0);
    const char* items[] = {"a.bar", "b \"quoted\".bar", "c.bar"};
    EXPECT_EQ(dialog_set_popuplist_items(list, items, 3), 0);
    dialog_add_button(list, "Cancel", true, "Cancel File", true);
    dialog_add_button(list, "Install", true, "Install File", true);
    dialog_show(list);
    EXPECT_EQ(last_report(), "dialog shown popuplist \"\" buttons: \"Cancel\" \"Install\" items: "
                             "\"a.bar\" \"b \\\"quoted\\\".bar\" \"c.bar\"");

    ASSERT_TRUE(device::select({2, 0}));
    ASSERT_TRUE(device::press("Install"));
    bps_event_t* e = next();
    int* indices = nullptr;
    int count = 0;
    ASSERT_EQ(dialog_event_get_popuplist_selected_indices(e, &indices, &count), 0);
    ASSERT_EQ(count, 2);
    EXPECT_EQ(indices[0], 2);
    EXPECT_EQ(indices[1], 0);
    bps_free(indices);
    dialog_destroy(list);

    // Answered without a selection: no array at all.
    ASSERT_EQ(dialog_create_popuplist(&list), 0);
    EXPECT_EQ(dialog_set_popuplist_items(list, nullptr, 0), 0);
    dialog_add_button(list, "Install", true, "Install File", true);
    dialog_show(list);
    EXPECT_FALSE(device::select({0}));
    ASSERT_TRUE(device::press("Install"));
    e = next();
    indices = reinterpret_cast<int*>(1);
    EXPECT_EQ(dialog_event_get_popuplist_selected_indices(e, &indices, &count), 0);
    EXPECT_EQ(indices, nullptr);
    EXPECT_EQ(count, 0);
    dialog_destroy(list);
}

TEST_F(Services, LoginDialogNeverReportsThePassword) {
    dialog_instance_t login = 0;
    ASSERT_EQ(dialog_create_login(&login), 0);
    EXPECT_EQ(dialog_set_login_html_message_text(login, "Device password"), 0);
    EXPECT_EQ(dialog_set_login_username_label(login, "User"), 0);
    EXPECT_EQ(dialog_set_login_username(login, "device"), 0);
    EXPECT_EQ(dialog_set_login_username_placeholder(login, "name"), 0);
    EXPECT_EQ(dialog_set_login_password_label(login, "Password"), 0);
    dialog_add_button(login, "CANCEL", true, "Password Cancel", true);
    dialog_add_button(login, "OK", true, "Password OK", true);
    dialog_show(login);
    ASSERT_TRUE(device::type_username("admin"));
    ASSERT_TRUE(device::type_password("s3cret pass"));
    ASSERT_TRUE(device::press("OK"));
    bps_event_t* e = next();
    EXPECT_STREQ(dialog_event_get_login_password(e), "s3cret pass");
    EXPECT_EQ(device::open_dialogs()[0].username, "admin");
    for (const std::string& line : device::reports())
        EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
    dialog_destroy(login);
}

TEST_F(Services, NavigatorRecordsAddresses) {
    char* err = nullptr;
    EXPECT_EQ(navigator_invoke("https://vellant.example/guide", &err), 0);
    EXPECT_EQ(err, nullptr);
    EXPECT_EQ(device::opened_addresses(),
              std::vector<std::string>{"https://vellant.example/guide"});
    EXPECT_EQ(last_report(), "browser opened \"https://vellant.example/guide\"");
    EXPECT_NE(navigator_invoke("", &err), 0);
    ASSERT_NE(err, nullptr);
    bps_free(err);
    EXPECT_EQ(device::opened_addresses().size(), 1u);
}

TEST_F(Services, StatusLineReportedWhenItChanges) {
    const char* frames[] = {"Swipe", "Swipe", "Preparing...", "", "\xff\x01"};
    for (const char* status : frames) {
        bbutil_render_text(nullptr, "caption", 0, 0);
        bbutil_render_text(nullptr, status, 0, 500);
        bbutil_swap();
    }
    EXPECT_EQ(device::status_lines(),
              (std::vector<std::string>{"Swipe", "Preparing...", "", "\xff\x01"}));
    EXPECT_EQ(last_report(), "status \"\\xff\\x01\"");
    EXPECT_EQ(device::frames_presented(), 5);
}

// --- The device console ----------------------------------------------------------------------

class Console : public Services {
  protected:
    void SetUp() override {
        Services::SetUp();
        ASSERT_EQ(pipe(fds), 0);
        device::console_from(fds[0]);
    }
    void TearDown() override {
        device::reset();
        close(fds[0]);
        if (fds[1] >= 0)
            close(fds[1]);
    }
    void type(const std::string& text) {
        ASSERT_EQ(write(fds[1], text.data(), text.size()), ssize_t(text.size()));
    }
    void end_input() {
        close(fds[1]);
        fds[1] = -1;
    }
    // A popup list of two packages with an "Install" button, shown.
    static dialog_instance_t show_two_item_list() {
        dialog_instance_t list = 0;
        dialog_create_popuplist(&list);
        const char* items[] = {"a.bar", "b.bar"};
        dialog_set_popuplist_items(list, items, 2);
        dialog_add_button(list, "Install", true, "Install File", true);
        dialog_show(list);
        return list;
    }
    int fds[2] = {-1, -1};
};

TEST_F(Console, ActionsBecomeEvents) {
    dialog_instance_t list = show_two_item_list();

    type("help\n  swipe  \r\nwait\nselect 1\n# a comment\n\npress Install\nscreenshot\nexit");
    end_input();
    ::testing::internal::CaptureStderr();
    bps_event_t* e = next();
    EXPECT_EQ(bps_event_get_code(e), unsigned(NAVIGATOR_SWIPE_DOWN));
    EXPECT_EQ(next(), nullptr); // wait
    e = next();
    ASSERT_EQ(dialog_event_get_dialog_instance(e), list);
    int* indices = nullptr;
    int count = 0;
    dialog_event_get_popuplist_selected_indices(e, &indices, &count);
    ASSERT_EQ(count, 1);
    EXPECT_EQ(indices[0], 1);
    bps_free(indices);
    e = next(); // "screenshot" without a path is reported, then the last line without newline
    EXPECT_EQ(bps_event_get_code(e), unsigned(NAVIGATOR_EXIT));
    EXPECT_EQ(bps_event_get_code(next()), unsigned(NAVIGATOR_EXIT)); // end of input
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("press LABEL"), std::string::npos) << "help lists the actions";
    EXPECT_TRUE(contains(device::reports(), "error: screenshot needs a file path"));
    dialog_destroy(list);
}

TEST_F(Console, BadInputIsReportedAndChangesNothing) {
    dialog_instance_t list = show_two_item_list();
    ASSERT_TRUE(device::select({1}));

    struct {
        std::string line, report;
    } cases[] = {
        {"dance", "error: unknown action \"dance\" (help lists the actions)"},
        {"SWIPE", "error: unknown action \"SWIPE\" (help lists the actions)"},
        {"press OK", "error: no open dialog has a button \"OK\""},
        {"press install", "error: no open dialog has a button \"install\""},
        {"press", "error: press needs a button label"},
        {"select 2", "error: no item 2 in the popup list (it has 2 items)"},
        {"select 0,5", "error: no item 5 in the popup list (it has 2 items)"},
        {"select -1", "error: select needs item positions such as 0 or 0,2, not \"-1\""},
        {"select 1,", "error: select needs item positions such as 0 or 0,2, not \"1,\""},
        {"select x", "error: select needs item positions such as 0 or 0,2, not \"x\""},
        {"select 99999999999", "error: select needs item positions such as 0 or 0,2, not "
                               "\"99999999999\""},
        {"username bob", "error: no login dialog is open"},
        {"password hunter2", "error: no login dialog is open"},
        {"swipe now", "error: swipe takes nothing after it"},
        {"screenshot /nonexistent-dir/x.png",
         "error: screenshot not written \"/nonexistent-dir/x.png\""},
        {"dance \x1b[2J", "error: unknown action \"dance\" (help lists the actions)"},
        {std::string(10000, 'x'), "error: line of 10000 characters ignored (at most 4096)"},
        {"press " + std::string(9994, 'O'),
         "error: line of 10000 characters ignored (at most 4096)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line.substr(0, 40));
        type(c.line + "\nwait\n");
        EXPECT_EQ(next(), nullptr);
        EXPECT_EQ(last_report(), c.report);
        EXPECT_EQ(device::pending_events(), 0u);
        ASSERT_EQ(device::open_dialogs().size(), 1u);
        EXPECT_TRUE(device::open_dialogs()[0].shown);
        EXPECT_EQ(device::open_dialogs()[0].selected, std::vector<int>{1});
    }
    for (const std::string& line : device::reports())
        EXPECT_EQ(line.find("hunter2"), std::string::npos);
    dialog_destroy(list);
}

TEST_F(Console, ReportsGoToTheLogFile) {
    fs::path log =
        fs::temp_directory_path() / ("vellant-device-" + std::to_string(getpid()) + ".log");
    setenv("VELLANT_DEVICE_LOG", log.c_str(), 1);
    device::reset(); // chooses the report file anew
    device::console_from(fds[0]);
    type("dance\npassword hunter2\nexit\n");
    ::testing::internal::CaptureStderr();
    next();
    device::reset(); // closes the file
    unsetenv("VELLANT_DEVICE_LOG");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "nothing on standard error";
    std::FILE* f = std::fopen(log.c_str(), "r");
    ASSERT_NE(f, nullptr);
    char text[512] = {};
    size_t n = std::fread(text, 1, sizeof text - 1, f);
    std::fclose(f);
    fs::remove(log);
    EXPECT_EQ(std::string(text, n), "error: unknown action \"dance\" (help lists the actions)\n"
                                    "error: no login dialog is open\n");
}

} // namespace
