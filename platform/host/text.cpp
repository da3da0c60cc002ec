// What the stand-in device adds to the kit's text (platform/kit/text.cpp): the fallback font for
// a font file that is not here (the device's font is not on this machine), fonts for characters
// the font lacks through fontconfig, the record of what each frame drew, and the font the
// dialogs are drawn with.
#include "platform/bbutil.h"

#include <GLES/gl.h>
#include <fontconfig/fontconfig.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "late/late.h"
#include "platform/host/device.h"
#include "platform/host/renderer.h"
#include "platform/host/services.h"
#include "platform/kit/kit.h"

namespace {

// Dialog text, smaller than the status screen's 15 points.
constexpr int DIALOG_POINTS = 9;

using device::detail::renderer;

// fontconfig's calls, the library opened when a character is first missing from the font: the
// device has none, and most starts never need it. A member for each call of fontconfig_calls.h.
struct FontConfig {
#define VELLANT_LATE_CALL VELLANT_LATE_MEMBER
#include "platform/host/fontconfig_calls.h"
#undef VELLANT_LATE_CALL
};
FontConfig fc;
const late::Call fontconfig_calls[] = {
#define VELLANT_LATE_CALL(ret, name, params) VELLANT_LATE_ENTRY(fc, Fc, ret, name, params)
#include "platform/host/fontconfig_calls.h"
#undef VELLANT_LATE_CALL
};
late::Library fontconfig({"libfontconfig.so.1"}, fontconfig_calls);

bool load_fontconfig() {
    if (fontconfig.open())
        return true;
    fprintf(stderr, "text: cannot load fontconfig: %s\n", fontconfig.error().c_str());
    return false;
}

bool file_exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string fallback_font() {
    if (renderer().fallback_overridden)
        return renderer().fallback_override;
    const char* env = getenv("VELLANT_FALLBACK_FONT");
    if (env && strcmp(env, "none") == 0)
        return "";
    if (env && *env)
        return env;
    return device::DEFAULT_FALLBACK_FONT;
}

// A fontconfig configuration for one font, made when it first meets a character it lacks.
void* lookup_open() {
    const char* env = getenv("VELLANT_GLYPH_FALLBACK");
    if ((env && strcmp(env, "none") == 0) || !load_fontconfig())
        return nullptr;
    return fc.InitLoadConfigAndFonts();
}

void lookup_close(void* lookup) {
    fc.ConfigDestroy(static_cast<FcConfig*>(lookup));
}

// The file and face index of an installed font that has the character, the bolder ones first;
// empty when none has it.
std::string lookup_font(void* lookup, unsigned long code, int* index) {
    FcConfig* config = static_cast<FcConfig*>(lookup);
    std::string file;
    FcPattern* pattern = fc.PatternCreate();
    FcCharSet* wanted = fc.CharSetCreate();
    if (!pattern || !wanted || !fc.CharSetAddChar(wanted, FcChar32(code)) ||
        !fc.PatternAddCharSet(pattern, FC_CHARSET, wanted) ||
        !fc.PatternAddInteger(pattern, FC_WEIGHT, FC_WEIGHT_BOLD) ||
        !fc.PatternAddBool(pattern, FC_SCALABLE, FcTrue)) {
        if (wanted)
            fc.CharSetDestroy(wanted);
        if (pattern)
            fc.PatternDestroy(pattern);
        return file;
    }
    fc.ConfigSubstitute(config, pattern, FcMatchPattern);
    fc.DefaultSubstitute(pattern);
    FcResult result = FcResultNoMatch;
    // Sorted by closeness, charset included; the first that really has the character wins.
    FcFontSet* fonts = fc.FontSort(config, pattern, FcFalse, nullptr, &result);
    for (int i = 0; fonts && i < fonts->nfont && file.empty(); ++i) {
        FcCharSet* has = nullptr;
        FcChar8* path = nullptr;
        if (fc.PatternGetCharSet(fonts->fonts[i], FC_CHARSET, 0, &has) != FcResultMatch ||
            !fc.CharSetHasChar(has, FcChar32(code)) ||
            fc.PatternGetString(fonts->fonts[i], FC_FILE, 0, &path) != FcResultMatch)
            continue;
        *index = 0;
        fc.PatternGetInteger(fonts->fonts[i], FC_INDEX, 0, index);
        file = reinterpret_cast<const char*>(path);
    }
    if (fonts)
        fc.FontSetDestroy(fonts);
    fc.CharSetDestroy(wanted);
    fc.PatternDestroy(pattern);
    return file;
}

void font_loaded(const std::string& file) {
    renderer().last_font_file = file; // the dialogs use the program's typeface too
}

void text_drawn(const char* text, float x, float y) {
    renderer().frame_texts.push_back({text, x, y});
}

} // namespace

namespace device {

const char* const DEFAULT_FALLBACK_FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf";

void set_fallback_font(const char* path) {
    renderer().fallback_overridden = path != nullptr;
    renderer().fallback_override = path ? path : "";
}

std::vector<TextDraw> last_frame_texts() {
    return renderer().presented_texts;
}

namespace detail {

kit::TextHost text_host() {
    kit::TextHost host;
    host.missing_font = fallback_font;
    host.lookup_open = lookup_open;
    host.lookup_font = lookup_font;
    host.lookup_close = lookup_close;
    host.font_loaded = font_loaded;
    host.text_drawn = text_drawn;
    return host;
}

// The line under the progress bar: the text drawn just before the status line, under it and
// close to it (the captions stand far lower, the heading of a batch above it).
static std::string detail_of(const std::vector<TextDraw>& texts) {
    const size_t n = texts.size();
    if (n < 2)
        return std::string();
    const TextDraw& status = texts[n - 1];
    const TextDraw& before = texts[n - 2];
    const float below = status.y - before.y;
    return below > 0 && below < 120 ? before.text : std::string();
}

void texts_presented() {
    Renderer& r = renderer();
    if (!r.frame_texts.empty()) {
        status_drawn(r.frame_texts.back().text);
        detail_drawn(detail_of(r.frame_texts));
    }
    r.presented_texts.swap(r.frame_texts);
    r.frame_texts.clear();
}

font_t* dialog_font() {
    Renderer& r = renderer();
    if (r.dialog_face || r.dialog_face_tried || !have_context())
        return r.dialog_face;
    r.dialog_face_tried = true; // one attempt per context: a missing font stays missing
    std::string file = r.last_font_file.empty() ? fallback_font() : r.last_font_file;
    if (!file.empty() && file_exists(file))
        // The dialogs measure and draw in turn, so a glyph made on first use would change a
        // texture between the draws of a frame, and Mesa's softpipe then blends that frame a step
        // apart from the next: the dialogs' ASCII is made at once.
        r.dialog_face = kit::load_font(file, DIALOG_POINTS, SCREEN_DPI, true);
    return r.dialog_face;
}

void release_dialog_font() {
    bbutil_destroy_font(renderer().dialog_face);
    renderer().dialog_face = nullptr;
    renderer().dialog_face_tried = false;
}

} // namespace detail
} // namespace device
