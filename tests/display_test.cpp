// The status screen drawn on the stand-in's real EGL surface and read back as pixels.
#include "display/display.h"

#include <GLES/gl.h>
#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <utility>
#include <vector>

#include "platform/host/device.h"
#include "shell/state.h"
#include "support/support.h"

namespace fs = std::filesystem;

namespace {

const char* const DEFAULT_MESSAGES[3] = {messages[0], messages[1], messages[2]};
const char PICTURE[] = "app/native/HelloWorld_smaller_bubble.png";

// A picture with four coloured quadrants, stored top row first as files are.
struct Rgb {
    int r, g, b;
};
const Rgb TOP_LEFT{255, 0, 0}, TOP_RIGHT{0, 255, 0}, BOTTOM_LEFT{0, 0, 255},
    BOTTOM_RIGHT{255, 255, 0};

void write_quadrants(const std::string& path, int w, int h) {
    std::vector<unsigned char> rgb(size_t(w) * h * 3);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const Rgb& c = y < h / 2 ? (x < w / 2 ? TOP_LEFT : TOP_RIGHT)
                                     : (x < w / 2 ? BOTTOM_LEFT : BOTTOM_RIGHT);
            unsigned char* p = &rgb[(size_t(y) * w + x) * 3];
            p[0] = c.r, p[1] = c.g, p[2] = c.b;
        }
    png_image image;
    memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    image.width = w;
    image.height = h;
    image.format = PNG_FORMAT_RGB;
    ASSERT_TRUE(png_image_write_to_file(&image, path.c_str(), 0, rgb.data(), 0, nullptr));
}

// Rows (drawing coordinates) between x0 and x1 that hold text ink: grey on a white background.
std::vector<std::pair<int, int>> ink_runs(const device::Frame& f, int x0 = 0, int x1 = -1) {
    if (x1 < 0)
        x1 = f.width - 1;
    std::vector<std::pair<int, int>> runs;
    for (int y = 0; y < f.height; ++y) {
        bool ink = false;
        for (int x = x0; x <= x1 && !ink; ++x)
            ink = f.at(x, y)[0] < 200;
        if (!ink)
            continue;
        if (!runs.empty() && runs.back().second == y - 1)
            runs.back().second = y;
        else
            runs.push_back({y, y});
    }
    return runs;
}

// Leftmost and rightmost inked columns between rows y0 and y1.
std::pair<int, int> ink_columns(const device::Frame& f, int y0, int y1) {
    int left = f.width, right = -1;
    for (int y = std::max(y0, 0); y <= std::min(y1, f.height - 1); ++y)
        for (int x = 0; x < f.width; ++x)
            if (f.at(x, y)[0] < 200) {
                left = std::min(left, x);
                right = std::max(right, x);
            }
    return {left, right};
}

float measure(const char* text) {
    float w = 0, h = 0;
    bbutil_measure_text(font, text, &w, &h);
    return w;
}

class StatusScreen : public ::testing::Test {
  protected:
    void SetUp() override {
        device::reset();
        width = height = 0;
        ASSERT_TRUE(work.enter("vellant-display"));
        fs::create_directories("app/native");
    }

    void TearDown() override {
        bbutil_destroy_font(font);
        font = nullptr;
        background = 0;
        bbutil_terminate();
        device::set_screen_size(-1, -1);
        device::set_fallback_font(nullptr);
        for (int i = 0; i < 3; ++i)
            messages[i] = DEFAULT_MESSAGES[i];
        status_message = "Swipe from top to show menu";
        work.remove();
    }

    // Sets up the surface and the screen; the picture is absent unless a test wrote one.
    void start(int w = 1024, int h = 600) {
        device::set_screen_size(w, h);
        ASSERT_EQ(bbutil_init_egl(screen_cxt), 0);
        ::testing::internal::CaptureStderr();
        ASSERT_EQ(init(screen_cxt), 0);
        init_errors = ::testing::internal::GetCapturedStderr();
    }

    support::TempDir work;
    std::string init_errors;
};

TEST_F(StatusScreen, BaselinesOn1024x600) {
    // Capitals only: their ink starts exactly at the baseline.
    messages[0] = "TITLE";
    messages[1] = "COPYRIGHT";
    messages[2] = "WEB ADDRESS";
    status_message = "STATUS";
    start();
    render();

    std::vector<device::TextDraw> texts = device::last_frame_texts();
    ASSERT_EQ(texts.size(), 4u);
    const float expected_y[4] = {300, 50, 100, 500};
    const char* expected_text[4] = {"TITLE", "COPYRIGHT", "WEB ADDRESS", "STATUS"};
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(expected_text[i]);
        EXPECT_EQ(texts[i].text, expected_text[i]);
        EXPECT_FLOAT_EQ(texts[i].y, expected_y[i]);
        EXPECT_FLOAT_EQ(texts[i].x, (1024 - measure(expected_text[i])) * 0.5f);
    }

    // The pixels agree: four bands of grey, each starting on its baseline.
    device::Frame f = device::last_frame();
    ASSERT_EQ(f.width, 1024);
    ASSERT_EQ(f.height, 600);
    auto runs = ink_runs(f);
    ASSERT_EQ(runs.size(), 4u);
    const int bottoms[4] = {50, 100, 300, 500};
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_NEAR(runs[i].first, bottoms[i], 1);
        EXPECT_GT(runs[i].second - runs[i].first, 15); // a 15 point capital at 170 dpi
        EXPECT_LT(runs[i].second - runs[i].first, 40);
    }
    // Captions and status line are drawn in grey (0.35, 0.35, 0.35), about 89 of 255.
    int darkest = 255;
    for (int y = 500; y < 530; ++y)
        for (int x = 0; x < 1024; ++x)
            darkest = std::min<int>(darkest, f.at(x, y)[0]);
    EXPECT_NEAR(darkest, 89, 2);
}

TEST_F(StatusScreen, StatusIsCentredAndRecentredWhenItChanges) {
    start();
    const char* texts[] = {"I", "Uploading 42%", "ERROR: the installer service answered nothing"};
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        status_message = text;
        render();
        EXPECT_FLOAT_EQ(device::last_frame_texts().back().x, (1024 - measure(text)) * 0.5f);
        auto [left, right] = ink_columns(device::last_frame(), 495, 560);
        ASSERT_LE(left, right);
        // Side bearings make the ink a few pixels off the advance box, never more.
        EXPECT_NEAR((left + right) / 2.0, 511.5, 4);
    }
}

TEST_F(StatusScreen, EmptyStatusDrawsNothing) {
    status_message = "";
    start();
    render();
    device::Frame f = device::last_frame();
    for (auto run : ink_runs(f))
        EXPECT_LT(run.second, 400) << "ink at rows " << run.first << ".." << run.second;
}

TEST_F(StatusScreen, OverWideStatusKeepsItsStartAndEndsWithAnEllipsis) {
    start();
    const std::string umlauts = [] {
        std::string s;
        for (int i = 0; i < 80; ++i)
            s += "\xc3\xa4"; // U+00E4, two bytes
        return s;
    }();
    const std::string cases[] = {
        std::string(120, 'W'),
        "ERROR: HTTP 400 Bad Request: ERROR: the package shared/apps/some-long-name.bar is not "
        "a zip archive",
        umlauts,
    };
    const std::string ellipsis = "\xe2\x80\xa6";
    for (const std::string& text : cases) {
        SCOPED_TRACE(text);
        status_message = text;
        ASSERT_GT(measure(text.c_str()), 1024);
        render();
        const std::string shown = device::last_frame_texts().back().text;
        ASSERT_GT(shown.size(), ellipsis.size());
        const std::string kept = shown.substr(0, shown.size() - ellipsis.size());
        EXPECT_EQ(shown.substr(kept.size()), ellipsis);
        EXPECT_EQ(text.compare(0, kept.size(), kept), 0) << "the start is kept";
        EXPECT_EQ(device::status_lines().back(), shown);
        // Whole characters only: a cut inside one would draw a box before the ellipsis.
        EXPECT_TRUE(text != umlauts || kept.size() % 2 == 0) << kept.size();
        // Centred, clear of both edges, and filling the line.
        auto [left, right] = ink_columns(device::last_frame(), 495, 560);
        EXPECT_GE(left, 10);
        EXPECT_LE(right, 1013);
        EXPECT_LE(std::abs(left - (1023 - right)), 4);
        EXPECT_GT(right - left, 900);
        // Nothing wraps onto another line: no ink between the title and the status line.
        EXPECT_EQ(ink_columns(device::last_frame(), 340, 480).second, -1);
    }
}

TEST_F(StatusScreen, PictureIsStretchedOverTheWholeSurface) {
    // Odd sizes: the texture is padded to 32 x 32 and only the fractions keep the padding out.
    write_quadrants(PICTURE, 30, 18);
    for (auto [w, h] : {std::pair{1024, 600}, std::pair{300, 500}}) {
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
        messages[0] = messages[1] = messages[2] = "";
        status_message = "";
        start(w, h);
        EXPECT_EQ(init_errors, "");
        EXPECT_FLOAT_EQ(tex_coord[2], 29.5f / 32);
        EXPECT_FLOAT_EQ(tex_coord[5], 17.5f / 32);
        render();
        device::Frame f = device::last_frame();
        struct {
            int x, y;
            Rgb c;
        } probes[] = {{0, 0, BOTTOM_LEFT},         {w - 1, 0, BOTTOM_RIGHT},
                      {0, h - 1, TOP_LEFT},        {w - 1, h - 1, TOP_RIGHT},
                      {w / 4, h / 4, BOTTOM_LEFT}, {3 * w / 4, 3 * h / 4, TOP_RIGHT}};
        for (auto& p : probes) {
            SCOPED_TRACE(std::to_string(p.x) + "," + std::to_string(p.y));
            const uint8_t* px = f.at(p.x, p.y);
            EXPECT_NEAR(px[0], p.c.r, 3);
            EXPECT_NEAR(px[1], p.c.g, 3);
            EXPECT_NEAR(px[2], p.c.b, 3);
        }
        bbutil_destroy_font(font);
        font = nullptr;
        bbutil_terminate();
    }
}

TEST_F(StatusScreen, MissingPictureGivesWhiteBackgroundAndGreyText) {
    start();
    EXPECT_EQ(init_errors.find("Unable to load background texture\n") == std::string::npos, false)
        << init_errors;
    EXPECT_EQ(background, 0u);
    render();
    device::Frame f = device::last_frame();
    const uint8_t* corner = f.at(3, 3);
    EXPECT_EQ(corner[0], 255);
    EXPECT_EQ(corner[1], 255);
    EXPECT_EQ(corner[2], 255);
    EXPECT_EQ(ink_runs(f).size(), 4u);
}

TEST_F(StatusScreen, PictureThatIsNoRegularFileOfAtMost16MiBIsLeftOut) {
    // A FIFO with no writer would hold the start-up for ever if it were opened to be read; it
    // is refused at once, as a folder and an over-large file are, and set-up goes on.
    const struct {
        const char* name;
        std::function<void()> make;
    } cases[] = {
        {"fifo", [] { ASSERT_EQ(mkfifo(PICTURE, 0600), 0); }},
        {"folder", [] { fs::create_directory(PICTURE); }},
        {"over 16 MiB",
         [] {
             support::write_file(PICTURE, "");
             fs::resize_file(PICTURE, BBUTIL_MAX_PICTURE_BYTES + 1);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(PICTURE);
        c.make();
        start();
        EXPECT_NE(init_errors.find("Unable to load background texture\n"), std::string::npos)
            << init_errors;
        EXPECT_EQ(background, 0u);
        bbutil_destroy_font(font);
        font = nullptr;
        bbutil_terminate();
    }
}

TEST_F(StatusScreen, BubblePictureLoads) {
    fs::copy_file(fs::path(VELLANT_SOURCE_DIR) / PICTURE, PICTURE);
    start();
    EXPECT_EQ(init_errors, "");
    EXPECT_NE(background, 0u);
    render();
    // Pale blue at the top, nearly white at the bottom: the picture is upright.
    device::Frame f = device::last_frame();
    EXPECT_LT(f.at(10, 595)[0], f.at(10, 5)[0]);
}

TEST_F(StatusScreen, MissingFontFailsInit) {
    device::set_fallback_font("");
    device::set_screen_size(1024, 600);
    ASSERT_EQ(bbutil_init_egl(screen_cxt), 0);
    EXPECT_EQ(init(screen_cxt), 1);
    EXPECT_EQ(font, nullptr);
    EXPECT_EQ(width, 0); // nothing laid out
}

TEST_F(StatusScreen, UnreadableSurfaceFailsInit) {
    device::set_screen_size(1024, 600);
    ASSERT_EQ(bbutil_init_egl(screen_cxt), 0);
    // Hide the surface from init(): the size query fails with EGL_BAD_SURFACE.
    EGLSurface surface = egl_surf;
    egl_surf = EGL_NO_SURFACE;
    ::testing::internal::CaptureStderr();
    const int result = init(screen_cxt);
    const std::string err = ::testing::internal::GetCapturedStderr();
    egl_surf = surface;
    EXPECT_EQ(result, 1);
    EXPECT_NE(err.find("Unable to query egl surface dimensions\n"), std::string::npos) << err;
    EXPECT_NE(font, nullptr); // loaded before the query
    EXPECT_EQ(width, 0);
}

// The progress bar, found by its pixels: the rows below the status line where the column just
// inside the bar's left end is not white, and along its middle row the track and the filled part.
struct Bar {
    int bottom = -1, top = -1; // rows, drawing coordinates
    int left = -1, right = -1; // columns of the whole bar
    int filled = 0;            // columns in the text's grey
};

Bar find_bar(const device::Frame& f) {
    Bar bar;
    const int probe_x = f.width / 4 + 1;
    for (int y = 400; y < 500; ++y)
        if (f.at(probe_x, y)[0] < 250) {
            if (bar.bottom < 0)
                bar.bottom = y;
            bar.top = y;
        }
    if (bar.bottom < 0)
        return bar;
    const int middle = (bar.bottom + bar.top) / 2;
    for (int x = 0; x < f.width; ++x) {
        const int r = f.at(x, middle)[0];
        if (r == 255)
            continue;
        if (bar.left < 0)
            bar.left = x;
        bar.right = x;
        if (std::abs(r - 89) <= 2)
            ++bar.filled;
    }
    return bar;
}

TEST_F(StatusScreen, ProgressBarUnderTheStatusLineFillsTheShareSent) {
    start();
    // Descenders reach furthest below the baseline: the bar must stay clear of them.
    status_message = "Installing: gjpqy 1 of 4";
    render();
    const std::vector<device::TextDraw> plain = device::last_frame_texts();
    const auto lowest_ink = ink_runs(device::last_frame(), 0, 1023).back().first;
    ASSERT_LT(lowest_ink, 500);
    EXPECT_EQ(find_bar(device::last_frame()).bottom, -1); // no bar in a plain frame

    const double fractions[] = {0, 0.25, 0.5, 0.999, 1, 1.5, -0.5};
    for (double fraction : fractions) {
        SCOPED_TRACE(fraction);
        render_progress(fraction);
        // The status line keeps its text and place (the captions are not drawn again: they are
        // in the composed background).
        const std::vector<device::TextDraw> texts = device::last_frame_texts();
        ASSERT_FALSE(texts.empty());
        EXPECT_EQ(texts.back().text, plain.back().text);
        EXPECT_FLOAT_EQ(texts.back().x, plain.back().x);
        EXPECT_FLOAT_EQ(texts.back().y, 500);

        const Bar bar = find_bar(device::last_frame());
        ASSERT_GE(bar.bottom, 0);
        EXPECT_LT(bar.top, lowest_ink);
        EXPECT_LE(bar.top - bar.bottom + 1, 8); // thin
        const int length = bar.right - bar.left + 1;
        EXPECT_GT(length, 1024 / 4);
        EXPECT_NEAR((bar.left + bar.right) / 2.0, 511.5, 1); // centred under the line
        const double shown = std::min(std::max(fraction, 0.0), 1.0);
        EXPECT_NEAR(bar.filled, shown * length, 1);
    }
}

// A progress frame that draws only the status band leaves the same pixels as a whole frame,
// also when the text and the bar shrink, and on surfaces too low to show them; what lies outside
// the band is not drawn again.
TEST_F(StatusScreen, ProgressFrameDrawnInTheBandEqualsTheWholeFrame) {
    fs::copy_file(fs::path(VELLANT_SOURCE_DIR) / PICTURE, PICTURE);
    for (auto [w, h] : {std::pair{1024, 600}, std::pair{800, 480}, std::pair{1280, 800}}) {
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
        start(w, h);
        const std::string shorter = "Installing: 1 of 4", detail = "25 %, 0.0 of 0.0 MB";
        status_message = shorter;
        progress_detail = detail;
        render_progress(0.25); // the first frame on the surface is drawn whole
        const device::Frame whole = device::last_frame();

        status_message = "Preparing...";
        render();
        status_message = "Installing: 123456789012 of 987654321098";
        progress_detail = "90 %, 123457 of 987654 MB, 12.3 MB/s, 59 min 59 s left";
        render_progress(0.9);
        // A mark outside the band, on the surface between two frames.
        glEnable(GL_SCISSOR_TEST);
        glScissor(0, 0, 8, 8);
        glClearColor(1, 0, 1, 1);
        glClear(GL_COLOR_BUFFER_BIT);
        glClearColor(0, 0, 0, 0);
        glDisable(GL_SCISSOR_TEST);
        status_message = shorter;
        progress_detail = detail;
        render_progress(0.25);
        progress_detail.clear();
        const device::Frame band = device::last_frame();

        ASSERT_EQ(band.rgba.size(), whole.rgba.size());
        // Mesa's softpipe (the renderer under emulation) blends a glyph's edge one step apart
        // when the same triangles are drawn with a scissor; llvmpipe gives the very same bytes.
        const char* renderer = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
        const int step = renderer && strstr(renderer, "softpipe") ? 1 : 0;
        int differing = 0;
        for (int y = 0; y < whole.height; ++y)
            for (int x = 0; x < whole.width; ++x)
                if (x >= 8 || y >= 8)
                    for (int c = 0; c < 4; ++c)
                        if (std::abs(band.at(x, y)[c] - whole.at(x, y)[c]) > step) {
                            ++differing;
                            break;
                        }
        EXPECT_EQ(differing, 0);
        EXPECT_EQ(band.at(3, 3)[0], 255); // the mark stays: only the band was drawn
        EXPECT_EQ(band.at(3, 3)[1], 0);
        bbutil_destroy_font(font);
        font = nullptr;
        bbutil_terminate();
    }
}

// The screens before and after an upload are those of render() alone: no bar is left behind.
TEST_F(StatusScreen, FramesAfterAnUploadShowNoBar) {
    fs::copy_file(fs::path(VELLANT_SOURCE_DIR) / PICTURE, PICTURE);
    start();
    status_message = "Installation Completed.";
    render();
    const device::Frame before = device::last_frame();
    for (double fraction : {0.1, 0.6, 1.0}) {
        status_message = "Installing: " + std::to_string(int(fraction * 10)) + " of 10";
        render_progress(fraction);
    }
    status_message = "Installation Completed.";
    render();
    EXPECT_TRUE(device::last_frame().rgba == before.rgba);
}

TEST_F(StatusScreen, SmallerSurfacesKeepTheFixedHeights) {
    messages[0] = "TITLE";
    messages[1] = "COPYRIGHT";
    messages[2] = "WEB";
    status_message = "STATUS";
    struct Case {
        int w, h;
        std::vector<int> bottoms; // ink bands that must be visible, from the bottom
    } cases[] = {
        {800, 480, {30, 70, 240}}, // status baseline 500 lies above the top edge
        {640, 500, {33, 75, 250}}, // and on the top edge: still nothing of it shows
        // Copyright and web address below the bottom edge: only their tops show, from row 0.
        {640, 180, {0, 90}},
        {1280, 800, {83, 150, 400, 500}}, // taller: the status line stays at 500
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
        start(c.w, c.h);
        render();
        auto runs = ink_runs(device::last_frame());
        ASSERT_EQ(runs.size(), c.bottoms.size());
        for (size_t i = 0; i < runs.size(); ++i)
            EXPECT_NEAR(runs[i].first, c.bottoms[i], 1);
        EXPECT_FLOAT_EQ(device::last_frame_texts().back().y, 500);
        bbutil_destroy_font(font);
        font = nullptr;
        bbutil_terminate();
    }
}

} // namespace
