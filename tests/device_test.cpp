// The stand-in device: its rendering kit on real EGL, its event, dialog and navigator services,
// and the device console fed through a pipe.
#include "platform/bbutil.h"
#include "platform/bps.h"
#include "platform/dialog.h"
#include "platform/navigator.h"
#include "platform/screen.h"

#include <GLES/gl.h>
#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include <gtest/gtest.h>
#include <png.h>

#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

#include "platform/host/device.h"
#include "support/support.h"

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
        ASSERT_EQ(bbutil_init_egl(nullptr), 0);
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

TEST_F(Kit, BytesStartingNoCharacterDrawTheReplacementGlyph) {
    // A byte from 128 to 255 that begins no valid UTF-8 sequence is one box.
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
    bbutil_render_text(font, "\xff", 10, 5, 0, 0, 0, 1);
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
        bbutil_render_text(font, "Restore", 1, 1, 1, 1, 1, 1);
        for (GLenum c : caps)
            EXPECT_EQ(glIsEnabled(c), on ? GL_TRUE : GL_FALSE);
        for (GLenum a : arrays)
            EXPECT_EQ(glIsEnabled(a), on ? GL_TRUE : GL_FALSE);
    }
}

TEST_F(Kit, TextureRowsAndFractions) {
    support::TempDir dir;
    ASSERT_TRUE(dir.create("vellant-kit"));
    fs::path file = dir.path() / "rows.png";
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

// A PNG file with this header and one row of data: small on disk whatever size it claims.
void write_png_header_only(const fs::path& path, uint32_t w, uint32_t h) {
    auto be32 = [](std::string& out, uint32_t v) {
        for (int shift = 24; shift >= 0; shift -= 8)
            out += char((v >> shift) & 0xff);
    };
    auto chunk = [&](std::string& out, const char* type, const std::string& body) {
        be32(out, uint32_t(body.size()));
        std::string typed = std::string(type, 4) + body;
        out += typed;
        be32(out, uint32_t(crc32(0, reinterpret_cast<const Bytef*>(typed.data()), typed.size())));
    };
    std::string ihdr;
    be32(ihdr, w);
    be32(ihdr, h);
    ihdr += std::string("\x08\x00\x00\x00\x00", 5); // 8-bit grey
    std::string row(size_t(w) + 1, '\0');
    uLongf packed_size = compressBound(row.size());
    std::string packed(packed_size, '\0');
    compress(reinterpret_cast<Bytef*>(packed.data()), &packed_size,
             reinterpret_cast<const Bytef*>(row.data()), row.size());
    packed.resize(packed_size);
    std::string file = "\x89PNG\r\n\x1a\n";
    chunk(file, "IHDR", ihdr);
    chunk(file, "IDAT", packed);
    chunk(file, "IEND", "");
    support::write_file(path, file);
}

TEST_F(Kit, OversizedPicturesAreRefusedBeforeDecoding) {
    support::TempDir dir;
    ASSERT_TRUE(dir.create("vellant-huge"));
    const std::string file = (dir.path() / "huge.png").string();
    // GL here takes 16384; the kit's own ceiling of 8192 applies first.
    struct {
        uint32_t w, h;
        bool loads;
    } cases[] = {{16000, 16000, false}, {8193, 1, false}, {1, 8193, false}, {8192, 1, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
        write_png_header_only(file, c.w, c.h);
        ASSERT_LT(fs::file_size(file), 1000u);
        unsigned int tex = 0;
        float fx = 0, fy = 0;
        ::testing::internal::CaptureStderr();
        int result = bbutil_load_texture(file.c_str(), nullptr, nullptr, &fx, &fy, &tex);
        std::string err = ::testing::internal::GetCapturedStderr();
        if (c.loads) {
            EXPECT_EQ(result, 0) << err;
            glDeleteTextures(1, &tex);
            continue;
        }
        EXPECT_NE(result, 0);
        EXPECT_EQ(tex, 0u);
        // Refused for its size, not for its missing rows: nothing was decoded.
        EXPECT_NE(err.find("does not fit a texture of at most 8192"), std::string::npos) << err;
    }
}

TEST_F(Kit, FramesAreSavedAsPictures) {
    support::TempDir dir;
    ASSERT_TRUE(dir.create("vellant-shot"));
    fs::path file = dir.path() / "shot.png";
    // Nothing presented on the surface yet: there is no frame to save.
    EXPECT_EQ(device::last_frame().width, 0);
    EXPECT_FALSE(device::save_frame_png(file));
    EXPECT_FALSE(fs::exists(file));

    // Half-transparent green, as blended text can leave the surface: a picture of a screen is
    // opaque all the same.
    glClearColor(0, 1, 0, 0.5f);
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
    image.format = PNG_FORMAT_RGBA;
    std::vector<unsigned char> rgba(PNG_IMAGE_SIZE(image));
    ASSERT_TRUE(png_image_finish_read(&image, nullptr, rgba.data(), 0, nullptr));
    EXPECT_EQ(image.width, 64u);
    EXPECT_EQ(image.height, 32u);
    EXPECT_EQ(rgba[0], 255) << "the file's first row is the top of the screen";
    EXPECT_EQ(rgba[rgba.size() - 3], 255) << "and its last row the bottom";
    for (size_t i = 3; i < rgba.size(); i += 4)
        ASSERT_EQ(rgba[i], 255) << "pixel " << i / 4;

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
        EXPECT_NE(bbutil_init_egl(nullptr), 0);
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
    bbutil_render_text(nullptr, "text", 0, 0, 1, 1, 1, 1);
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
    ASSERT_EQ(bbutil_init_egl(nullptr), 0);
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

// --- Dialogs drawn over the status screen -------------------------------------------------------

// A popup list of two packages with an "Install" button, shown.
dialog_instance_t show_two_item_list() {
    dialog_instance_t list = 0;
    dialog_create_popuplist(&list);
    const char* items[] = {"a.bar", "b.bar"};
    dialog_set_popuplist_items(list, items, 2);
    dialog_add_button(list, "Install", true, "Install File", true);
    dialog_show(list);
    return list;
}

using DrawnRect = support::Rect;

// The "drawn ..." report lines since `from`, by what they name: `button "OK"`, `item 0 "a.bar"`,
// `field password`.
std::map<std::string, DrawnRect> drawn_since(size_t from) {
    std::vector<std::string> r = device::reports();
    return support::drawn_layout({r.begin() + std::ptrdiff_t(std::min(from, r.size())), r.end()});
}

class Drawn : public ::testing::Test {
  protected:
    static constexpr int W = 1024, H = 600;
    void SetUp() override {
        device::reset();
        device::set_screen_size(W, H);
        ASSERT_EQ(bbutil_init_egl(nullptr), 0);
        font = bbutil_load_font("/nonexistent/font.otf", 15, device::SCREEN_DPI);
        ASSERT_NE(font, nullptr) << "the fallback font is missing";
        glMatrixMode(GL_PROJECTION);
        glLoadIdentity();
        glOrthof(0, W, 0, H, -1, 1);
    }
    void TearDown() override {
        device::reset();
        bbutil_destroy_font(font);
        bbutil_terminate();
        device::set_screen_size(-1, -1);
    }
    // A status screen: stripes behind, so that nothing drawn over them can match by chance,
    // and the status line; then the frame as presented.
    device::Frame frame() {
        glClearColor(0.9f, 0.8f, 0.3f, 1);
        glClear(GL_COLOR_BUFFER_BIT);
        glEnable(GL_SCISSOR_TEST);
        for (int x = 0; x < W; x += 16) {
            glScissor(x, 0, 8, H);
            glClearColor(0.3f, 0.7f, 0.5f, 1);
            glClear(GL_COLOR_BUFFER_BIT);
        }
        glDisable(GL_SCISSOR_TEST);
        bbutil_render_text(font, "Status line", 400, 500, 0.35f, 0.35f, 0.35f, 1);
        bbutil_swap();
        return device::last_frame();
    }
    // The pixel at window coordinates (origin top-left).
    static const uint8_t* px(const device::Frame& f, int x, int y) { return f.at(x, H - 1 - y); }
    static bool same(const uint8_t* a, const uint8_t* b) { return memcmp(a, b, 3) == 0; }
    // Alike but for the last bits of blending: the software renderer under emulation rounds
    // the same glyph a step apart in different rows.
    static bool alike(const uint8_t* a, const uint8_t* b) {
        for (int c = 0; c < 3; ++c)
            if (std::abs(a[c] - b[c]) > 8)
                return false;
        return true;
    }
    // Pixels that differ by more than the last bits of blending (the software renderer may
    // round a blend differently the first time it draws it).
    static int differing_pixels(const device::Frame& a, const device::Frame& b) {
        int n = 0;
        for (size_t i = 0; i + 3 < a.rgba.size() && i + 3 < b.rgba.size(); i += 4)
            for (int c = 0; c < 3; ++c)
                if (std::abs(a.rgba[i + c] - b.rgba[i + c]) > 8) {
                    ++n;
                    break;
                }
        return n;
    }
    // A frame with one alert of this message and an "OK" button.
    device::Frame alert_frame(const char* text) {
        device::reset();
        dialog_instance_t d = 0;
        dialog_create_alert(&d);
        dialog_set_alert_message_text(d, text);
        dialog_add_button(d, "OK", true, nullptr, true);
        dialog_show(d);
        return frame();
    }
    font_t* font = nullptr;
};

TEST_F(Drawn, EachKindDrawnWhereItsLayoutSays) {
    const device::Frame before = frame();
    struct Case {
        const char* name;
        std::function<void()> open;
        std::vector<std::string> elements; // every drawn element, as its report line names it
    } cases[] = {
        {"context menu",
         [] {
             dialog_instance_t d = 0;
             dialog_create_context_menu(&d);
             dialog_context_menu_add_button(d, "Install", true, "Install Menu", true,
                                            DIALOG_SELECT_ICON);
             dialog_context_menu_add_button(d, "Hidden", true, "Hidden Menu", false,
                                            DIALOG_OPEN_LINK_ICON);
             dialog_context_menu_add_button(d, "Off", false, "Off Menu", true,
                                            DIALOG_OPEN_LINK_ICON);
             dialog_show(d);
         },
         {"button \"Install\"", "button \"Off\""}},
        {"alert",
         [] {
             dialog_instance_t d = 0;
             dialog_create_alert(&d);
             dialog_set_alert_message_text(d, "You have <b>5 attempts</b> remaining.");
             dialog_add_button(d, "CANCEL", true, "Confirm Cancel", true);
             dialog_add_button(d, "OK", true, "Confirm OK", true);
             dialog_show(d);
         },
         {"button \"CANCEL\"", "button \"OK\""}},
        {"popup list",
         [] {
             dialog_instance_t d = 0;
             dialog_create_popuplist(&d);
             const char* items[] = {"a.bar", "b.bar", "c.bar"};
             dialog_set_popuplist_items(d, items, 3);
             dialog_add_button(d, "Cancel", true, "Cancel File", true);
             dialog_add_button(d, "Install", true, "Install File", true);
             dialog_show(d);
             device::select({1});
         },
         {"item 0 \"a.bar\"", "item 1 \"b.bar\"", "item 2 \"c.bar\"", "button \"Cancel\"",
          "button \"Install\""}},
        {"login",
         [] {
             dialog_instance_t d = 0;
             dialog_create_login(&d);
             dialog_set_login_html_message_text(d, "Enter the password.");
             dialog_set_login_username(d, "Ignore this field");
             dialog_add_button(d, "CANCEL", true, "Password Cancel", true);
             dialog_add_button(d, "OK", true, "Password OK", true);
             dialog_show(d);
         },
         {"field username", "field password", "button \"CANCEL\"", "button \"OK\""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        device::reset();
        c.open();
        const size_t from = device::reports().size();
        const device::Frame f = frame();
        std::map<std::string, DrawnRect> drawn = drawn_since(from);
        std::vector<std::string> names;
        for (const auto& [name, rect] : drawn)
            names.push_back(name);
        std::vector<std::string> expected = c.elements;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(names, expected);
        for (const auto& [name, r] : drawn) {
            SCOPED_TRACE(name);
            ASSERT_TRUE(r.x >= 0 && r.y >= 0 && r.x + r.w <= W && r.y + r.h <= H);
            // A block of one colour exactly inside its rectangle, unlike the screen behind.
            const uint8_t* fill = px(f, r.x + 1, r.y + 1);
            const int inside[][2] = {{r.x + 1, r.y + 1},
                                     {r.x + r.w - 2, r.y + 1},
                                     {r.x + 1, r.y + r.h - 2},
                                     {r.x + r.w - 2, r.y + r.h - 2}};
            for (const auto& p : inside)
                EXPECT_TRUE(same(px(f, p[0], p[1]), fill)) << p[0] << "," << p[1];
            const int outside[][2] = {{r.x + r.w / 2, r.y + r.h + 1},
                                      {r.x + r.w + 1, r.y + r.h / 2}};
            for (const auto& p : outside)
                EXPECT_FALSE(same(px(f, p[0], p[1]), fill)) << p[0] << "," << p[1];
            int changed = 0;
            for (int x = r.x; x < r.x + r.w; ++x)
                changed += !same(px(f, x, r.y + 1), px(before, x, r.y + 1));
            EXPECT_GT(changed, r.w * 9 / 10);
        }
        // Dialog text is no status text.
        EXPECT_EQ(device::status_lines(), std::vector<std::string>{"Status line"});
        ASSERT_EQ(device::last_frame_texts().size(), 1u);
    }
}

TEST_F(Drawn, LooksFollowTheDialogsState) {
    // Disabled against enabled buttons, the selected item against the others.
    dialog_instance_t menu = 0;
    dialog_create_context_menu(&menu);
    dialog_context_menu_add_button(menu, "On", true, "On Menu", true, DIALOG_SELECT_ICON);
    dialog_context_menu_add_button(menu, "Off", false, "Off Menu", true, DIALOG_SELECT_ICON);
    dialog_show(menu);
    size_t from = device::reports().size();
    device::Frame f = frame();
    auto drawn = drawn_since(from);
    EXPECT_FALSE(same(px(f, drawn["button \"On\""].x + 1, drawn["button \"On\""].y + 1),
                      px(f, drawn["button \"Off\""].x + 1, drawn["button \"Off\""].y + 1)));
    EXPECT_FALSE(device::press("Off"));

    const DrawnRect off = drawn["button \"Off\""];
    show_two_item_list();
    from = device::reports().size();
    f = frame();
    drawn = drawn_since(from);
    const DrawnRect a = drawn["item 0 \"a.bar\""], b = drawn["item 1 \"b.bar\""];
    // Until an item is picked the list's Install looks as a disabled button does.
    const DrawnRect install = drawn["button \"Install\""];
    EXPECT_TRUE(same(px(f, install.x + 2, install.y + 2), px(f, off.x + 2, off.y + 2)));
    for (int pick = 0; pick < 2; ++pick) {
        SCOPED_TRACE(pick);
        device::select({pick});
        f = frame();
        const uint8_t* picked = px(f, (pick ? b : a).x + 1, (pick ? b : a).y + 1);
        const uint8_t* other = px(f, (pick ? a : b).x + 1, (pick ? a : b).y + 1);
        EXPECT_FALSE(same(picked, other));
        EXPECT_FALSE(same(px(f, install.x + 2, install.y + 2), px(f, off.x + 2, off.y + 2)));
    }
    // Only the list waits for an answer, so the menu is drawn under it but still drawn.
    EXPECT_EQ(drawn_since(from).count("button \"On\""), 0u)
        << "an unchanged layout is not reported again";

    // An alert's last button is its default, and has the focus when it opens: filled unlike
    // the plain one beside it, and ringed.
    device::reset();
    dialog_instance_t alert = 0;
    dialog_create_alert(&alert);
    dialog_set_alert_message_text(alert, "Install shared/a.bar?");
    dialog_add_button(alert, "CANCEL", true, "Confirm Cancel", true);
    dialog_add_button(alert, "OK", true, "Confirm OK", true);
    dialog_show(alert);
    from = device::reports().size();
    f = frame();
    drawn = drawn_since(from);
    const DrawnRect cancel = drawn["button \"CANCEL\""], ok = drawn["button \"OK\""];
    EXPECT_FALSE(same(px(f, ok.x + 2, ok.y + 2), px(f, cancel.x + 2, cancel.y + 2)));
    EXPECT_FALSE(
        same(px(f, ok.x - 3, ok.y + ok.h / 2), px(f, cancel.x - 3, cancel.y + cancel.h / 2)));
}

TEST_F(Drawn, EachCharacterNoFontHasIsOneBox) {
    // The hollow box stands for a character that no installed font has, however many bytes it
    // takes in UTF-8; a stray byte is one box as well. Characters some font has are no box.
    const device::Frame one_box = alert_frame("x\x80x");
    const struct {
        const char* text;
        bool like_one_box;
    } cases[] = {{"x\xcd\xb8x", true},         // U+0378, unassigned
                 {"x\xef\xb7\x90x", true},     // U+FDD0, a noncharacter
                 {"x\xf0\xaf\xbf\xbex", true}, // U+2FFFE, a noncharacter
                 {"x\xc3\xbcx", false},        // U+00FC, the font's own
                 {"x\xe3\x81\x82x", false},    // U+3042, from another font
                 {"x\xe2\x80\xa6x", false},    // U+2026
                 {"x\x80\x80x", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const int differing = differing_pixels(alert_frame(c.text), one_box);
        if (c.like_one_box)
            EXPECT_EQ(differing, 0);
        else
            EXPECT_GT(differing, 10);
    }
}

// The installed font files that have the character, as fontconfig lists them.
std::vector<std::string> fonts_having(char32_t c) {
    std::vector<std::string> files;
    FcConfig* config = FcInitLoadConfigAndFonts();
    FcPattern* pattern = FcPatternCreate();
    FcCharSet* chars = FcCharSetCreate();
    FcCharSetAddChar(chars, c);
    FcPatternAddCharSet(pattern, FC_CHARSET, chars);
    FcObjectSet* objects = FcObjectSetBuild(FC_FILE, nullptr);
    FcFontSet* set = FcFontList(config, pattern, objects);
    for (int i = 0; set && i < set->nfont; ++i) {
        FcChar8* file = nullptr;
        if (FcPatternGetString(set->fonts[i], FC_FILE, 0, &file) == FcResultMatch)
            files.push_back(reinterpret_cast<const char*>(file));
    }
    if (set)
        FcFontSetDestroy(set);
    FcObjectSetDestroy(objects);
    FcCharSetDestroy(chars);
    FcPatternDestroy(pattern);
    FcConfigDestroy(config);
    return files;
}

// What the text should look like, white on black, from FreeType directly: each character from
// the main font when it has it, else from `other`; pens add up the advances from the baseline
// start (x, y); overlapping ink blends as GL blends it. Coverage 0 to 1, rows bottom-up.
// overlaps counts the pixels where ink of more than a fifth meets ink of more than a fifth.
std::vector<float> rendered_by_freetype(const std::u32string& text, const std::string& main_file,
                                        const std::string& other, int x, int y, int w, int h,
                                        int points = 15, int* overlaps = nullptr) {
    std::vector<float> cover(size_t(w) * h, 0);
    FT_Library library = nullptr;
    EXPECT_EQ(FT_Init_FreeType(&library), 0);
    FT_Face faces[2] = {nullptr, nullptr};
    const std::string files[2] = {main_file, other};
    for (int i = 0; i < 2; ++i)
        if (!files[i].empty()) {
            EXPECT_EQ(FT_New_Face(library, files[i].c_str(), 0, &faces[i]), 0) << files[i];
            FT_Set_Char_Size(faces[i], 0, points * 64, device::SCREEN_DPI, device::SCREEN_DPI);
        }
    float pen = float(x);
    for (char32_t c : text) {
        FT_Face face = FT_Get_Char_Index(faces[0], c) || !faces[1] ? faces[0] : faces[1];
        EXPECT_EQ(FT_Load_Char(face, c, FT_LOAD_RENDER), 0);
        const FT_GlyphSlot g = face->glyph;
        for (unsigned r = 0; r < g->bitmap.rows; ++r)
            for (unsigned col = 0; col < g->bitmap.width; ++col) {
                const int px = int(pen) + g->bitmap_left + int(col);
                const int py = y + g->bitmap_top - 1 - int(r);
                if (px < 0 || py < 0 || px >= w || py >= h)
                    continue;
                const float a = g->bitmap.buffer[r * unsigned(g->bitmap.pitch) + col] / 255.0f;
                float& out = cover[size_t(py) * w + px];
                if (overlaps && a > 0.2f && out > 0.2f)
                    ++*overlaps;
                out = a + out * (1 - a);
            }
        pen += float(g->advance.x) / 64.0f;
    }
    for (FT_Face face : faces)
        if (face)
            FT_Done_Face(face);
    FT_Done_FreeType(library);
    return cover;
}

TEST_F(Drawn, CharactersBeyondAsciiAreTheirFontsGlyphs) {
    // Pixel for pixel FreeType's own glyphs, not boxes: an umlaut from the font itself, Japanese
    // from a font found for it, in names with ASCII around them.
    const std::string main_file = device::DEFAULT_FALLBACK_FONT;
    const struct {
        const char* text;
        std::u32string chars;
        bool needs_other_font;
    } cases[] = {{"K\xc3\xa4se.bar", U"K\u00e4se.bar", false},
                 {"\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e.bar", U"\u65e5\u672c\u8a9e.bar", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        glClearColor(0, 0, 0, 1);
        glClear(GL_COLOR_BUFFER_BIT);
        bbutil_render_text(font, c.text, 100, 300, 1, 1, 1, 1);
        bbutil_swap();
        const device::Frame f = device::last_frame();
        std::vector<std::string> others = {""};
        if (c.needs_other_font) {
            others = fonts_having(c.chars[0]);
            ASSERT_FALSE(others.empty()) << "no font for Japanese is installed";
        }
        // Some font found for the character draws exactly what the frame shows.
        int best = W * H, ink = 0;
        for (const std::string& other : others) {
            const std::vector<float> want =
                rendered_by_freetype(c.chars, main_file, other, 100, 300, W, H);
            int wrong = 0;
            ink = 0;
            for (int y = 0; y < H; ++y)
                for (int x = 0; x < W; ++x) {
                    const int expected = int(want[size_t(y) * W + x] * 255 + 0.5f);
                    wrong += std::abs(f.at(x, y)[0] - expected) > 2;
                    ink += expected > 128;
                }
            best = std::min(best, wrong);
        }
        EXPECT_EQ(best, 0);
        EXPECT_GT(ink, 200);
    }
}

TEST_F(Drawn, EachCharacterOfAUtf8NameIsItsGlyphDrawnAlone) {
    // A name drawn at once equals its characters drawn one by one, each alone at the pen the
    // measured text before it gives, blended over the ones before as GL blends: one glyph per
    // character (two- and three-byte ones included), whatever table the font's glyphs are in.
    const std::vector<std::string> chars = {
        "C", "a", "f", "\xc3\xa9", " ", "\xe2\x80\xa6", " ", "\xe6\x97\xa5", ".", "b", "a", "r"};
    std::string name;
    for (const std::string& c : chars)
        name += c;
    const float x0 = 100, y0 = 300;
    auto drawn = [&](const std::string& text, float x) {
        glClearColor(0, 0, 0, 1);
        glClear(GL_COLOR_BUFFER_BIT);
        bbutil_render_text(font, text.c_str(), x, y0, 1, 1, 1, 1);
        bbutil_swap();
        return device::last_frame();
    };
    // Every glyph is made before the frames compared are drawn.
    float whole = 0, h = 0;
    bbutil_measure_text(font, name.c_str(), &whole, &h);
    const device::Frame at_once = drawn(name, x0);
    std::vector<float> composed(size_t(W) * H, 0.0f);
    std::string before;
    int inked = 0;
    for (const std::string& c : chars) {
        float pen = 0;
        bbutil_measure_text(font, before.c_str(), &pen, &h);
        const device::Frame alone = drawn(c, x0 + pen);
        // A character beyond ASCII is its own glyph, not the box of a byte that starts none.
        if (static_cast<unsigned char>(c[0]) >= 0x80) {
            EXPECT_NE(alone.rgba, drawn("\xff", x0 + pen).rgba) << c;
        }
        int ink = 0;
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) {
                const float a = alone.at(x, y)[0] / 255.0f;
                float& v = composed[size_t(y) * W + x];
                v = a + (1 - a) * v;
                ink += a > 0.5f;
            }
        inked += ink > 0;
        before += c;
    }
    EXPECT_EQ(inked, int(chars.size()) - 2) << "each character but the spaces has ink";
    int wrong = 0;
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x)
            wrong +=
                std::abs(at_once.at(x, y)[0] - int(composed[size_t(y) * W + x] * 255 + 0.5f)) > 2;
    EXPECT_EQ(wrong, 0);
}

TEST_F(Drawn, DialogTextIsTheFontsGlyphsWhereverTheyOverlap) {
    // A dialog draws each line of text as one picture of its glyphs. Against FreeType's own
    // glyphs at whole-pixel pens: "f" reaches into the next glyph and "j" back into the one
    // before, where the ink must add up as glyphs blended one by one would (not the stronger
    // of the two, not their sum); "\xc3\xa4" is a glyph beyond ASCII, kept apart from the others.
    const struct {
        const char* text;
        std::u32string chars;
        bool overlapping;
    } cases[] = {{"hello.bar", U"hello.bar", false},
                 {"ffjj-fjfj_jj.bar", U"ffjj-fjfj_jj.bar", true},
                 {"K\xc3\xa4se-fjfj_jj.bar", U"K\u00e4se-fjfj_jj.bar", true}};
    std::vector<const char*> items;
    for (const auto& c : cases)
        items.push_back(c.text);
    dialog_instance_t d = 0;
    dialog_create_popuplist(&d);
    dialog_set_popuplist_items(d, items.data(), int(items.size()));
    dialog_add_button(d, "Install", true, "Install File", true);
    dialog_show(d);
    const size_t from = device::reports().size();
    const device::Frame f = frame();
    auto drawn = drawn_since(from);
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.text);
        // Its layout line, by position: the line quotes bytes beyond ASCII as \xNN.
        const auto row = drawn.lower_bound("item " + std::to_string(i) + " ");
        ASSERT_TRUE(row != drawn.end() && row->first.rfind("item " + std::to_string(i), 0) == 0);
        const DrawnRect r = row->second;
        // The row's own colour and the text's (the brightest red in the row) give each pixel's
        // coverage; rows bottom-up as the oracle's.
        const int background = px(f, r.x + 1, r.y + 1)[0];
        int brightest = background;
        for (int y = r.y; y < r.y + r.h; ++y)
            for (int x = r.x; x < r.x + r.w; ++x)
                brightest = std::max(brightest, int(px(f, x, y)[0]));
        ASSERT_GT(brightest, background + 100) << "the name is drawn";
        auto coverage = [&](int x, int y) {
            return float(px(f, x, y)[0] - background) / float(brightest - background);
        };
        // Where the text stands in its row is the layout's business: the pen that fits best.
        // The oracle's pen stands at (PEN_X, r.h) of a canvas that every candidate fits.
        constexpr int PEN_X = 40;
        const int cw = r.w + PEN_X, ch = 2 * r.h;
        int overlaps = 0;
        const std::vector<float> want = rendered_by_freetype(c.chars, device::DEFAULT_FALLBACK_FONT,
                                                             "", PEN_X, r.h, cw, ch, 9, &overlaps);
        EXPECT_EQ(overlaps > 0, c.overlapping);
        float best = 1e9f, worst_pixel = 0;
        for (int pen_x = 0; pen_x < PEN_X; ++pen_x)
            for (int baseline = 0; baseline < r.h; ++baseline) {
                float error = 0, worst = 0;
                for (int y = 0; y < r.h && error < best; ++y)
                    for (int x = 0; x < r.w; ++x) {
                        // The oracle's pixel at the frame's (r.x + x, r.y + y), y downwards.
                        const int ox = x - pen_x + PEN_X, oy = (r.h - 1 - y) - baseline + r.h;
                        const float d = std::abs(coverage(r.x + x, r.y + y) -
                                                 want[size_t(oy) * size_t(cw) + size_t(ox)]);
                        error += d;
                        worst = std::max(worst, d);
                    }
                if (error < best) {
                    best = error;
                    worst_pixel = worst;
                }
            }
        // A step or two of 255 apart at most: the blending's own rounding.
        EXPECT_LT(worst_pixel, 0.03f);
    }
}

TEST_F(Drawn, PathsWiderThanALineBreakAfterASlash) {
    // The path is about one and a half lines long (a line holds some 40 "x"); it goes on after
    // "Install" and breaks after the "/" that fits, as if the break were written there.
    const std::string a(16, 'x'), b(24, 'x');
    const std::string path = "shared/" + a + "/" + b + "/name.bar";
    const device::Frame wrapped = alert_frame(("Install " + path + "?").c_str());
    const device::Frame broken =
        alert_frame(("Install shared/" + a + "/\n" + b + "/name.bar?").c_str());
    EXPECT_EQ(differing_pixels(wrapped, broken), 0);
    // And not mid-word, where the line is full.
    const device::Frame cut = alert_frame(
        ("Install shared/" + a + "/" + b.substr(0, 10) + "\n" + b.substr(10) + "/name.bar?")
            .c_str());
    EXPECT_GT(differing_pixels(wrapped, cut), 10);
}

TEST_F(Drawn, LongNamesLoseTheirMiddleAndKeepBothEnds) {
    // 200 characters each, differing only in the last one: a name cut at its end would show
    // the two alike.
    const std::string bar = "start-" + std::string(190, 'x') + ".bar";
    const std::string baz = "start-" + std::string(190, 'x') + ".baz";
    dialog_instance_t d = 0;
    dialog_create_popuplist(&d);
    const char* items[] = {bar.c_str(), baz.c_str()};
    dialog_set_popuplist_items(d, items, 2);
    dialog_add_button(d, "Install", true, "Install File", true);
    dialog_show(d);
    const size_t from = device::reports().size();
    const device::Frame f = frame();
    auto drawn = drawn_since(from);
    ASSERT_EQ(drawn.count("item 0 \"" + bar + "\""), 1u) << "the layout line names it whole";
    const DrawnRect a = drawn["item 0 \"" + bar + "\""], b = drawn["item 1 \"" + baz + "\""];
    auto ink = [&](const DrawnRect& r, int x) {
        for (int y = r.y + 4; y < r.y + r.h - 4; ++y)
            if (px(f, x, y)[0] > 128)
                return true;
        return false;
    };
    int last_ink = -1, left_differs = 0, right_differs = 0;
    for (int x = a.x; x < a.x + a.w; ++x) {
        if (ink(a, x))
            last_ink = x;
        for (int y = 0; y < a.h; ++y)
            if (!alike(px(f, x, a.y + y), px(f, x, b.y + y)))
                ++(x < a.x + a.w / 2 ? left_differs : right_differs);
    }
    EXPECT_EQ(left_differs, 0) << "both start alike";
    EXPECT_GT(right_differs, 10) << "their ends show";
    // The text fills its row up to the row's padding, and no further.
    EXPECT_GT(last_ink, a.x + a.w - 40);
    EXPECT_LT(last_ink, a.x + a.w - 10);
}

TEST_F(Drawn, MultiSelectRowsShowCheckMarksAndTheFocusedRow) {
    dialog_instance_t d = 0;
    dialog_create_popuplist(&d);
    const char* items[] = {"a.bar", "b.bar", "c.bar"};
    dialog_set_popuplist_items(d, items, 3);
    dialog_set_popuplist_multiselect(d, true);
    dialog_add_button(d, "Install", true, "Install File", true);
    dialog_show(d);
    device::select({0, 2});
    const size_t from = device::reports().size();
    device::Frame f = frame();
    auto drawn = drawn_since(from);
    const DrawnRect rows[] = {drawn["item 0 \"a.bar\""], drawn["item 1 \"b.bar\""],
                              drawn["item 2 \"c.bar\""]};
    // The check box stands at each row's left, before the name (the row's first 40 pixels):
    // light pixels of an empty box's edge, or of a filled box with a blue tick through it.
    auto count = [&](const DrawnRect& r, auto pred) {
        int n = 0;
        for (int y = r.y; y < r.y + r.h; ++y)
            for (int x = r.x; x < r.x + r.w; ++x)
                n += pred(px(f, x, y));
        return n;
    };
    auto light = [](const uint8_t* p) { return p[0] > 200 && p[1] > 200 && p[2] > 200; };
    auto blue = [](const uint8_t* p) { return p[2] > p[0] + 60; };
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        // The box's middle, clear of its edge: the tick, or the grey row behind an empty box.
        const DrawnRect r = rows[i], middle{r.x + 15, r.y + 13, 14, r.h - 26};
        const int box = count({r.x, r.y, 40, r.h}, light), tick = count(middle, blue);
        if (i != 1) {
            EXPECT_GT(box, 250) << "a filled box";
            EXPECT_GT(tick, 10) << "a tick";
        } else {
            EXPECT_GT(box, 60) << "an empty box";
            EXPECT_LT(box, 200);
            EXPECT_EQ(tick, 0);
        }
    }

    // Keys move the focused row, drawn with a ring in the gap around it, and pick nothing.
    const uint8_t before[3] = {px(f, rows[0].x - 3, rows[0].y + 20)[0],
                               px(f, rows[0].x - 3, rows[0].y + 20)[1],
                               px(f, rows[0].x - 3, rows[0].y + 20)[2]};
    const size_t reports = device::reports().size();
    ASSERT_TRUE(device::list_key(device::ListKey::DOWN));
    f = frame();
    EXPECT_FALSE(same(px(f, rows[0].x - 3, rows[0].y + 20), before));
    EXPECT_TRUE(blue(px(f, rows[0].x - 3, rows[0].y + 20)));
    EXPECT_FALSE(blue(px(f, rows[1].x - 3, rows[1].y + 20)));
    EXPECT_EQ(device::reports().size(), reports);
    EXPECT_EQ(device::open_dialogs()[0].selected, (std::vector<int>{0, 2}));
}

TEST_F(Drawn, ListOfMoreItemsThanFitShowsWhereItIs) {
    std::vector<std::string> names;
    std::vector<const char*> items;
    for (int i = 0; i < 30; ++i)
        names.push_back("p" + std::to_string(i) + ".bar");
    for (const std::string& n : names)
        items.push_back(n.c_str());
    dialog_instance_t d = 0;
    dialog_create_popuplist(&d);
    dialog_set_popuplist_items(d, items.data(), 30);
    dialog_add_button(d, "Install", true, "Install File", true);
    dialog_show(d);
    const size_t from = device::reports().size();
    const device::Frame f = frame();
    auto drawn = drawn_since(from);
    // The first items, as many as fit, and beside them a scroll bar: its thumb at the top.
    size_t shown = 0;
    while (drawn.count("item " + std::to_string(shown) + " \"" + names[shown] + "\""))
        ++shown;
    EXPECT_GT(shown, 3u);
    EXPECT_LT(shown, 30u);
    EXPECT_EQ(drawn.size(), shown + 1) << "the items from the first on, and the button";
    const DrawnRect first = drawn["item 0 \"p0.bar\""];
    const DrawnRect last =
        drawn["item " + std::to_string(shown - 1) + " \"" + names[shown - 1] + "\""];
    const int bar_x = first.x + first.w + 8; // right of the rows
    const uint8_t* top = px(f, bar_x, first.y + 2);
    const uint8_t* bottom = px(f, bar_x, last.y + last.h - 2);
    const uint8_t* panel = px(f, bar_x, first.y - 6);
    EXPECT_FALSE(same(top, bottom));
    EXPECT_FALSE(same(top, panel));
    EXPECT_FALSE(same(bottom, panel));
}

// Only the login dialog's message is HTML; an alert's text, a package's name within it, is drawn
// as it is: "<b>" and "<br>" are characters like any other.
TEST_F(Drawn, AlertTextIsPlainAndOnlyTheLoginMessageIsHtml) {
    const device::Frame plain = alert_frame("Install x.bar?");
    const device::Frame other = alert_frame("Install y.bar?");
    EXPECT_GT(differing_pixels(plain, other), 20) << "the message is drawn at all";
    EXPECT_GT(differing_pixels(alert_frame("Install <b>x</b>.bar?"), plain), 200);
    EXPECT_GT(differing_pixels(alert_frame("Install x<br>.bar?"), alert_frame("Install x\n.bar?")),
              200);

    auto login_frame = [&](const char* html) {
        device::reset();
        dialog_instance_t d = 0;
        dialog_create_login(&d);
        dialog_set_login_html_message_text(d, html);
        dialog_add_button(d, "OK", true, "Password OK", true);
        dialog_show(d);
        return frame();
    };
    EXPECT_EQ(differing_pixels(login_frame("You have <b>5 attempts</b> remaining."),
                               login_frame("You have 5 attempts remaining.")),
              0);
    EXPECT_GT(differing_pixels(login_frame("You have 5 attempts remaining."),
                               login_frame("You have 4 attempts remaining.")),
              20);
}

// A text longer than the screen is not cut: the alert shows as many lines as fit, a scroll bar
// beside them, and the wheel (or the console's scroll) brings every other line into view.
TEST_F(Drawn, AlertTextLongerThanTheScreenScrollsToItsEveryLine) {
    std::string text = "Install these 60 packages?";
    for (int i = 0; i < 60; ++i)
        text += "\npackage " + std::to_string(i);
    device::Frame top = alert_frame(text.c_str());
    std::vector<std::string> r = device::reports();
    auto text_line = [](const std::vector<std::string>& lines) {
        std::string found;
        for (const std::string& line : lines)
            if (line.rfind("drawn text lines ", 0) == 0)
                found = line.substr(0, line.find(" at "));
        return found;
    };
    const std::string first = text_line(r);
    int from = -1, to = -1, total = -1;
    ASSERT_EQ(sscanf(first.c_str(), "drawn text lines %d-%d of %d", &from, &to, &total), 3)
        << first;
    EXPECT_EQ(from, 0);
    EXPECT_EQ(total, 61);
    EXPECT_GT(to, 5);
    EXPECT_LT(to, 60);
    // Its buttons stay on the screen.
    auto drawn = drawn_since(0);
    const DrawnRect ok = drawn["button \"OK\""];
    const DrawnRect lines = drawn["text lines 0-" + std::to_string(to) + " of 61"];
    ASSERT_GT(ok.w, 0);
    EXPECT_LE(ok.y + ok.h, H);
    EXPECT_GT(ok.y, lines.y + lines.h);
    // The scroll bar's thumb at the top of its track, right of the lines.
    const int bar_x = lines.x + lines.w - 4;
    EXPECT_FALSE(same(px(top, bar_x, lines.y + 2), px(top, bar_x, lines.y + lines.h - 2)));

    size_t before = device::reports().size();
    ASSERT_TRUE(device::scroll(1000));
    const device::Frame bottom = frame();
    r = device::reports();
    EXPECT_EQ(text_line({r.begin() + std::ptrdiff_t(before), r.end()}),
              "drawn text lines " + std::to_string(60 - to) + "-60 of 61");
    EXPECT_GT(differing_pixels(top, bottom), 200);
    EXPECT_FALSE(same(px(top, bar_x, lines.y + 2), px(bottom, bar_x, lines.y + 2)));
    EXPECT_FALSE(device::scroll(5)) << "at the end";
    before = device::reports().size();
    ASSERT_TRUE(device::scroll(-1000));
    frame();
    r = device::reports();
    EXPECT_EQ(text_line({r.begin() + std::ptrdiff_t(before), r.end()}), first);

    // A text that fits has no scroll bar and reports no such line.
    alert_frame("Install these 2 packages?\na\nb");
    EXPECT_EQ(text_line(device::reports()), "");
    EXPECT_FALSE(device::scroll(1));
}

TEST_F(Drawn, PasswordFieldShowsOneStarPerCharacter) {
    dialog_instance_t d = 0;
    dialog_create_login(&d);
    dialog_set_login_html_message_text(d, "Password please");
    dialog_add_button(d, "OK", true, "Password OK", true);
    dialog_show(d);
    const size_t from = device::reports().size();
    frame();
    const DrawnRect field = drawn_since(from)["field password"];
    ASSERT_GT(field.w, 0);

    // Columns of dark ink inside the field (its border left out), counted as runs.
    auto glyph_columns = [&](const device::Frame& f) {
        int runs = 0;
        bool in_run = false;
        for (int x = field.x + 4; x < field.x + field.w - 4; ++x) {
            bool ink = false;
            for (int y = field.y + 4; y < field.y + field.h - 4 && !ink; ++y)
                ink = px(f, x, y)[0] < 128;
            runs += ink && !in_run;
            in_run = ink;
        }
        return runs;
    };
    // The field has the focus: the caret follows the stars, one more run of ink.
    device::Frame shown_before;
    const struct {
        const char* typed;
        int characters;
    } cases[] = {{"", 0},         {"a", 1},       {"hunter2", 7},
                 {"Hi there", 8}, {"xxxxxxx", 7}, {"Gr\xc3\xbc\xc3\x9f \xe2\x82\xac", 6}};
    for (const auto& [typed, characters] : cases) {
        SCOPED_TRACE(typed);
        device::type_password(typed);
        const device::Frame f = frame();
        EXPECT_EQ(glyph_columns(f), characters + 1);
        if (std::string(typed) == "xxxxxxx") { // as long as "hunter2": the same picture
            EXPECT_EQ(differing_pixels(f, shown_before), 0);
        }
        if (std::string(typed) == "hunter2")
            shown_before = f;
    }
}

TEST_F(Drawn, LayoutReportedWhenFirstDrawnAndWhenShownAgain) {
    dialog_instance_t d = 0;
    dialog_create_alert(&d);
    dialog_set_alert_message_text(d, "Install shared/a.bar?");
    dialog_add_button(d, "OK", true, "Confirm OK", true);
    dialog_show(d);
    auto drawn_lines = [] {
        int n = 0;
        for (const std::string& line : device::reports())
            n += line.rfind("drawn ", 0) == 0;
        return n;
    };
    EXPECT_EQ(drawn_lines(), 0) << "nothing drawn before a frame";
    frame();
    frame();
    EXPECT_EQ(drawn_lines(), 1);
    ASSERT_TRUE(device::press("OK"));
    frame();
    EXPECT_EQ(drawn_lines(), 1) << "an answered dialog leaves the screen";
    dialog_show(d);
    frame();
    EXPECT_EQ(drawn_lines(), 2);
    dialog_destroy(d);
}

TEST_F(Drawn, TheProgramsGlStateIsLeftAlone) {
    dialog_instance_t d = 0;
    dialog_create_login(&d);
    dialog_add_button(d, "OK", true, "Password OK", true);
    dialog_show(d);
    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();
    glScalef(0.5f, 2, 1);
    glColor4f(0.1f, 0.2f, 0.3f, 0.4f);
    glEnable(GL_TEXTURE_2D);
    glEnableClientState(GL_TEXTURE_COORD_ARRAY);
    const GLfloat pointer_target[8] = {};
    glVertexPointer(2, GL_FLOAT, 0, pointer_target);
    GLfloat projection[16], modelview[16], colour[4];
    glGetFloatv(GL_PROJECTION_MATRIX, projection);
    glGetFloatv(GL_MODELVIEW_MATRIX, modelview);
    glGetFloatv(GL_CURRENT_COLOR, colour);
    bbutil_swap();
    GLfloat after[16];
    glGetFloatv(GL_PROJECTION_MATRIX, after);
    EXPECT_EQ(memcmp(projection, after, sizeof after), 0);
    glGetFloatv(GL_MODELVIEW_MATRIX, after);
    EXPECT_EQ(memcmp(modelview, after, sizeof after), 0);
    glGetFloatv(GL_CURRENT_COLOR, after);
    EXPECT_EQ(memcmp(colour, after, sizeof colour), 0);
    GLint mode = 0;
    glGetIntegerv(GL_MATRIX_MODE, &mode);
    EXPECT_EQ(mode, GL_MODELVIEW);
    EXPECT_TRUE(glIsEnabled(GL_TEXTURE_2D));
    EXPECT_TRUE(glIsEnabled(GL_TEXTURE_COORD_ARRAY));
    EXPECT_FALSE(glIsEnabled(GL_BLEND));
    void* pointer = nullptr;
    glGetPointerv(GL_VERTEX_ARRAY_POINTER, &pointer);
    EXPECT_EQ(pointer, pointer_target);
    EXPECT_FALSE(drawn_since(0).empty()) << "the dialog was drawn";
}

// --- Events, dialogs and the navigator ---------------------------------------------------------

class Services : public ::testing::Test {
  protected:
    // Dialogs are shown over the application's window group, as on the device.
    void SetUp() override {
        device::reset();
        ASSERT_EQ(screen_create_window(&window_, nullptr), 0);
        ASSERT_EQ(screen_create_window_group(window_, "services"), 0);
    }
    void TearDown() override { device::reset(); }
    ~Services() override {
        if (window_)
            screen_destroy_window(window_);
    }
    screen_window_t window_ = nullptr;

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

TEST(WindowGroup, DialogsAreShownOnlyOverTheKitsWindowGroup) {
    // The kit makes the window group with the window, before anything else; until then the
    // dialog service shows nothing, as on the device.
    device::reset();
    ASSERT_EQ(device::window_group(), "");
    dialog_instance_t d = 0;
    ASSERT_EQ(dialog_create_alert(&d), 0);
    ASSERT_EQ(dialog_set_alert_message_text(d, "Early"), 0);
    ASSERT_EQ(dialog_add_button(d, "OK", true, nullptr, true), 0);
    EXPECT_EQ(dialog_show(d), BPS_FAILURE);
    EXPECT_FALSE(device::open_dialogs().at(0).shown);
    EXPECT_EQ(last_report(), "error: dialog not shown, no window group alert \"Early\"");

    device::set_screen_size(64, 32);
    ASSERT_EQ(bbutil_init_egl(nullptr), 0);
    EXPECT_NE(device::window_group(), "");
    EXPECT_EQ(dialog_show(d), BPS_SUCCESS);
    EXPECT_TRUE(device::open_dialogs().at(0).shown);
    dialog_destroy(d);
    // The group goes with the kit's window.
    bbutil_terminate();
    device::set_screen_size(-1, -1);
    EXPECT_EQ(device::window_group(), "");
    device::reset();
}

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
    EXPECT_EQ(dialog_set_position(menu, DIALOG_POSITION_TOP_CENTER), 0);
    EXPECT_EQ(dialog_set_context_menu_coordinates(menu, 0, 0), 0);
    EXPECT_EQ(dialog_context_menu_add_button(menu, "Install", true, "Install Menu", true,
                                             DIALOG_SELECT_ICON),
              0);
    EXPECT_EQ(dialog_context_menu_add_button(menu, "Guide", true, "Guide Menu", true,
                                             DIALOG_OPEN_LINK_ICON),
              0);
    EXPECT_EQ(dialog_context_menu_add_button(menu, "Hidden", true, "Hidden Menu", false,
                                             DIALOG_OPEN_LINK_ICON),
              0);
    EXPECT_EQ(
        dialog_context_menu_add_button(menu, "Off", false, "Off Menu", true, DIALOG_OPEN_LINK_ICON),
        0);
    EXPECT_EQ(
        dialog_context_menu_add_button(menu, "Bare", true, nullptr, true, DIALOG_OPEN_LINK_ICON),
        0);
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

// A popup list of four packages with the buttons of a list where several can be picked.
dialog_instance_t show_multi_list(std::vector<int> picks = {}) {
    dialog_instance_t list = 0;
    dialog_create_popuplist(&list);
    const char* items[] = {"a.bar", "b.bar", "c.bar", "d.bar"};
    dialog_set_popuplist_items(list, items, 4);
    dialog_set_popuplist_multiselect(list, true);
    if (!picks.empty())
        dialog_set_popuplist_selected_indices(list, picks.data(), int(picks.size()));
    dialog_add_button(list, "Cancel", true, "Cancel File", true);
    dialog_add_button(list, "Select all", true, "Select All", true);
    dialog_add_button(list, "Install", true, "Install File", true);
    dialog_show(list);
    return list;
}

TEST_F(Services, MultiSelectListTogglesAndAnswersWithEveryPickAscending) {
    dialog_instance_t list = show_multi_list({3, 1, 3});
    std::vector<std::string> r = device::reports();
    ASSERT_GE(r.size(), 2u);
    EXPECT_EQ(r[r.size() - 2], "dialog shown popuplist \"\" buttons: \"Cancel\" \"Select all\" "
                               "\"Install\" items: \"a.bar\" \"b.bar\" \"c.bar\" \"d.bar\"");
    EXPECT_EQ(r.back(), "selected 1,3") << "the program's picks, once each, when shown";

    // Clicks toggle; keys move the focused row without picking; Space toggles that row.
    struct Step {
        std::function<bool()> act;
        const char* report; // the report line it gives; null: none
    } steps[] = {
        {[] { return device::click_item(2); }, "selected 1,2,3"},
        {[] { return device::click_item(1); }, "selected 2,3"},
        {[] { return device::list_key(device::ListKey::DOWN); }, nullptr}, // from 1, clicked
        {[] { return device::press_space(); }, "selected 3"},
        {[] { return device::list_key(device::ListKey::HOME); }, nullptr},
        {[] { return device::press_space(); }, "selected 0,3"},
        {[] { return device::list_key(device::ListKey::END); }, nullptr},
        {[] { return device::press_space(); }, "selected 0"},
        {[] { return device::list_key(device::ListKey::PAGE_UP, 2); }, nullptr}, // 3 to 1
        {[] { return device::press_space(); }, "selected 0,1"},
        {[] { return device::click_item(0); }, "selected 1"},
        {[] { return device::click_item(1); }, "selected nothing"},
    };
    for (size_t i = 0; i < std::size(steps); ++i) {
        SCOPED_TRACE(i);
        const size_t before = device::reports().size();
        EXPECT_TRUE(steps[i].act());
        if (steps[i].report) {
            EXPECT_EQ(last_report(), steps[i].report);
        } else {
            EXPECT_EQ(device::reports().size(), before);
        }
    }
    EXPECT_EQ(device::pending_events(), 0u) << "Space on a row presses no button";
    device::console_line("press Install");
    EXPECT_EQ(last_report(), "error: pick an item of the popup list first");
    EXPECT_FALSE(device::click_item(4));
    EXPECT_EQ(last_report(), "error: no item 4 in the popup list (it has 4 items)");

    device::console_line("select 3,0,3");
    EXPECT_EQ(last_report(), "selected 0,3");
    device::console_line("press Install");
    bps_event_t* e = next();
    int* indices = nullptr;
    int count = 0;
    ASSERT_EQ(dialog_event_get_popuplist_selected_indices(e, &indices, &count), 0);
    ASSERT_EQ(count, 2);
    EXPECT_EQ(std::vector<int>(indices, indices + count), (std::vector<int>{0, 3}));
    bps_free(indices);
    EXPECT_STREQ(dialog_event_get_selected_context(e), "Install File");
    dialog_destroy(list);

    // "Select all" answers like any button; the list shown again has every item picked.
    list = show_multi_list();
    ASSERT_TRUE(device::press("Select all"));
    e = next();
    EXPECT_STREQ(dialog_event_get_selected_context(e), "Select All");
    int all[] = {0, 1, 2, 3};
    ASSERT_EQ(dialog_set_popuplist_selected_indices(list, all, 4), 0);
    ASSERT_EQ(dialog_show(list), 0);
    EXPECT_EQ(last_report(), "selected 0,1,2,3");
    ASSERT_TRUE(device::press("Install"));
    e = next();
    ASSERT_EQ(dialog_event_get_popuplist_selected_indices(e, &indices, &count), 0);
    EXPECT_EQ(std::vector<int>(indices, indices + count), (std::vector<int>{0, 1, 2, 3}));
    bps_free(indices);
    dialog_destroy(list);
}

TEST_F(Drawn, MultiSelectListCountsItsPicksAsTheyAreTicked) {
    // The program hears nothing while rows are ticked: the list itself shows how many are
    // picked, left of its buttons, and draws the count anew at each change.
    show_multi_list();
    size_t from = device::reports().size();
    device::Frame none = frame();
    auto drawn = drawn_since(from);
    ASSERT_EQ(drawn.count("count \"0 picked\""), 1u) << device::reports().back();
    const DrawnRect at = drawn["count \"0 picked\""], cancel = drawn["button \"Cancel\""];
    EXPECT_LT(at.x + at.w, cancel.x);
    EXPECT_EQ(at.y, cancel.y);
    // Text in the count's place, and only the count changes there as picks come and go.
    auto count_pixels = [&](const device::Frame& f) {
        std::vector<uint8_t> out;
        for (int y = at.y; y < at.y + at.h; ++y)
            for (int x = at.x; x < at.x + at.w; ++x)
                out.insert(out.end(), px(f, x, y), px(f, x, y) + 3);
        return out;
    };
    const std::vector<uint8_t> zero = count_pixels(none);
    EXPECT_NE(std::count(zero.begin(), zero.end(), zero[0]), std::ptrdiff_t(zero.size()))
        << "nothing drawn where the count is";
    struct Step {
        std::function<bool()> act;
        const char* count;
    } steps[] = {
        {[] { return device::click_item(2); }, "count \"1 picked\""},
        {[] {
             return device::select({0, 1, 3});
         },
         "count \"3 picked\""},
        {[] { return device::click_item(1); }, "count \"2 picked\""},
    };
    std::vector<uint8_t> before = zero;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.count);
        ASSERT_TRUE(step.act());
        from = device::reports().size();
        const std::vector<uint8_t> now = count_pixels(frame());
        drawn = drawn_since(from);
        EXPECT_EQ(drawn.size(), 1u) << "the count alone is reported again";
        EXPECT_EQ(drawn.count(step.count), 1u);
        EXPECT_NE(now, before);
        before = now;
    }
    from = device::reports().size();
    frame();
    EXPECT_TRUE(drawn_since(from).empty()) << "an unchanged count is not reported again";

    // A list where one item is picked has no count.
    device::reset();
    show_two_item_list();
    from = device::reports().size();
    frame();
    drawn = drawn_since(from);
    EXPECT_EQ(drawn.count("button \"Install\""), 1u);
    for (const auto& element : drawn)
        EXPECT_NE(element.first.rfind("count ", 0), 0u) << element.first;
}

// The input side keeps a list's focused row apart from the list, by its handle: a list made after
// another was destroyed (the allocator often hands it the same address) starts without one, and
// so does a list shown again.
TEST_F(Services, FocusedRowBelongsToOneShowOfOneList) {
    dialog_instance_t list = show_multi_list();
    ASSERT_TRUE(device::click_item(2)); // row 2 takes the focus
    dialog_destroy(list);
    list = show_multi_list();
    const size_t before = device::reports().size();
    EXPECT_FALSE(device::press_space()) << "no row has the focus, and Install waits for a pick";
    EXPECT_EQ(device::reports().size(), before);

    ASSERT_TRUE(device::click_item(1));
    ASSERT_TRUE(device::press("Cancel"));
    next();
    ASSERT_EQ(dialog_show(list), 0);
    EXPECT_TRUE(device::press_space()) << "shown again, the default button has the focus";
    EXPECT_EQ(last_report(), "pressed \"Install\" on popuplist");
    dialog_destroy(list);
}

TEST_F(Services, PicksSetByTheProgramAreChecked) {
    dialog_instance_t list = 0, single = 0, alert_d = alert("x");
    ASSERT_EQ(dialog_create_popuplist(&list), 0);
    ASSERT_EQ(dialog_create_popuplist(&single), 0);
    const char* items[] = {"a.bar", "b.bar", "c.bar"};
    for (dialog_instance_t d : {list, single})
        ASSERT_EQ(dialog_set_popuplist_items(d, items, 3), 0);
    ASSERT_EQ(dialog_set_popuplist_multiselect(list, true), 0);
    int good[] = {2, 0}, out_of_range[] = {0, 3}, negative[] = {-1}, one[] = {1};
    struct {
        const char* name;
        dialog_instance_t dialog;
        int* indices;
        int count;
        bool ok;
    } cases[] = {
        {"two on a multi-select list", list, good, 2, true},
        {"none", list, nullptr, 0, true},
        {"past the last item", list, out_of_range, 2, false},
        {"a negative position", list, negative, 1, false},
        {"a negative count", list, good, -1, false},
        {"no array", list, nullptr, 2, false},
        {"not a popup list", alert_d, one, 1, false},
        {"one on a single-select list", single, one, 1, true},
        {"two on a single-select list", single, good, 2, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<int> before = device::open_dialogs()[1].selected;
        EXPECT_EQ(dialog_set_popuplist_selected_indices(c.dialog, c.indices, c.count) == 0, c.ok);
        if (!c.ok) {
            EXPECT_EQ(device::open_dialogs()[1].selected, before) << "nothing changed";
        }
    }
    EXPECT_NE(dialog_set_popuplist_multiselect(alert_d, true), 0);
    EXPECT_EQ(device::open_dialogs()[2].selected, std::vector<int>{1});
    ASSERT_EQ(dialog_set_popuplist_selected_indices(list, good, 2), 0);
    EXPECT_EQ(device::open_dialogs()[1].selected, (std::vector<int>{0, 2}));
    // New items forget the picks.
    ASSERT_EQ(dialog_set_popuplist_items(list, items, 3), 0);
    EXPECT_TRUE(device::open_dialogs()[1].selected.empty());
    for (dialog_instance_t d : {list, single, alert_d})
        dialog_destroy(d);
}

TEST_F(Services, SingleSelectListKeepsOnePick) {
    dialog_instance_t list = 0;
    ASSERT_EQ(dialog_create_popuplist(&list), 0);
    const char* items[] = {"a.bar", "b.bar", "c.bar"};
    ASSERT_EQ(dialog_set_popuplist_items(list, items, 3), 0);
    dialog_add_button(list, "Cancel", true, "Cancel File", true);
    dialog_add_button(list, "Install", true, "Install File", true);
    dialog_show(list);
    EXPECT_EQ(last_report().rfind("dialog shown popuplist", 0), 0u) << "nothing picked to say";
    EXPECT_TRUE(device::click_item(2));
    EXPECT_EQ(last_report(), "selected 2");
    EXPECT_TRUE(device::click_item(0));
    EXPECT_EQ(last_report(), "selected 0") << "a click replaces the pick";
    EXPECT_TRUE(device::list_key(device::ListKey::DOWN));
    EXPECT_EQ(last_report(), "selected 1") << "keys pick";
    EXPECT_EQ(device::pending_events(), 0u);
    // Space presses the focused button, the default Install, with what is picked.
    EXPECT_TRUE(device::press_space());
    bps_event_t* e = next();
    EXPECT_STREQ(dialog_event_get_selected_label(e), "Install");
    int* indices = nullptr;
    int count = 0;
    ASSERT_EQ(dialog_event_get_popuplist_selected_indices(e, &indices, &count), 0);
    EXPECT_EQ(std::vector<int>(indices, indices + count), std::vector<int>{1});
    bps_free(indices);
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

TEST_F(Services, FailNextFailsTheNamedOperationOnce) {
    dialog_instance_t d = 0;
    ASSERT_EQ(dialog_create_alert(&d), 0);
    dialog_instance_t list = 0;
    ASSERT_EQ(dialog_create_popuplist(&list), 0);
    const char* items[] = {"a.bar"};
    struct {
        const char* operation;
        std::function<int()> call;
    } cases[] = {
        {"dialog_create_alert",
         [] {
             dialog_instance_t other = 0;
             int r = dialog_create_alert(&other);
             if (r == 0)
                 dialog_destroy(other);
             return r;
         }},
        {"dialog_set_alert_message_text", [&] { return dialog_set_alert_message_text(d, "x"); }},
        {"dialog_add_button", [&] { return dialog_add_button(d, "OK", true, "Confirm OK", true); }},
        {"dialog_set_popuplist_items", [&] { return dialog_set_popuplist_items(list, items, 1); }},
        {"dialog_set_popuplist_multiselect",
         [&] { return dialog_set_popuplist_multiselect(list, true); }},
        {"dialog_set_popuplist_selected_indices",
         [&] {
             int first[] = {0};
             return dialog_set_popuplist_selected_indices(list, first, 1);
         }},
        {"dialog_show", [&] { return dialog_show(d); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.operation);
        ASSERT_TRUE(device::fail_next(c.operation));
        const size_t reports = device::reports().size();
        const size_t buttons = device::open_dialogs()[0].buttons.size();
        EXPECT_NE(c.call(), 0);
        EXPECT_EQ(device::reports().size(), reports) << "a failed call shows nothing";
        EXPECT_EQ(device::open_dialogs()[0].buttons.size(), buttons) << "and changes nothing";
        EXPECT_EQ(c.call(), 0) << "only the next call fails";
    }
    EXPECT_EQ(device::open_dialogs()[0].message, "x");
    // A failed destroy leaves the dialog open.
    ASSERT_TRUE(device::fail_next("dialog_destroy"));
    EXPECT_NE(dialog_destroy(list), 0);
    EXPECT_EQ(device::open_dialogs().size(), 2u);
    EXPECT_EQ(dialog_destroy(list), 0);

    EXPECT_FALSE(device::fail_next("dialog_dance")) << "no such operation";
    EXPECT_FALSE(device::fail_next("navigator_invoke")) << "not a dialog operation";
    ASSERT_TRUE(device::fail_next("dialog_show"));
    device::reset();
    ASSERT_EQ(dialog_create_alert(&d), 0);
    EXPECT_EQ(dialog_show(d), 0) << "reset() disarms it";
    dialog_destroy(d);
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
        bbutil_render_text(nullptr, "caption", 0, 0, 1, 1, 1, 1);
        bbutil_render_text(nullptr, status, 0, 500, 1, 1, 1, 1);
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

TEST_F(Console, ListInstallWaitsForAPick) {
    dialog_instance_t list = show_two_item_list();
    type("press Install\nwait\n");
    EXPECT_EQ(next(), nullptr);
    EXPECT_EQ(last_report(), "error: pick an item of the popup list first");
    EXPECT_EQ(device::pending_events(), 0u);
    ASSERT_TRUE(device::open_dialogs()[0].shown);

    type("select 1\npress Install\n");
    bps_event_t* e = next();
    ASSERT_EQ(dialog_event_get_dialog_instance(e), list);
    EXPECT_EQ(last_report(), "pressed \"Install\" on popuplist");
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
        {"scroll", "error: scroll needs a number of rows such as 5 or -5, not \"\""},
        {"scroll down", "error: scroll needs a number of rows such as 5 or -5, not \"down\""},
        {"scroll 3x", "error: scroll needs a number of rows such as 5 or -5, not \"3x\""},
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
    support::TempDir dir;
    ASSERT_TRUE(dir.create("vellant-device"));
    fs::path log = dir.path() / "device.log";
    setenv("VELLANT_DEVICE_LOG", log.c_str(), 1);
    device::reset(); // chooses the report file anew
    device::console_from(fds[0]);
    type("dance\npassword hunter2\nexit\n");
    ::testing::internal::CaptureStderr();
    next();
    device::reset(); // closes the file
    unsetenv("VELLANT_DEVICE_LOG");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "nothing on standard error";
    EXPECT_EQ(support::read_file(log), "error: unknown action \"dance\" (help lists the actions)\n"
                                       "error: no login dialog is open\n");
}

} // namespace
