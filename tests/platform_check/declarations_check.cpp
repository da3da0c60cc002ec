// Our platform headers (platform/*.h) against the platform's own declarations (reference.h): the
// same calls with the same parameter and return types, C linkage, and the same values. Compiling
// this file is the check; it has no code to run.
#include "platform/bps.h"
#include "platform/bps_screen.h"
#include "platform/dialog.h"
#include "platform/navigator.h"
#include "platform/screen.h"

#include <type_traits>

// The reference's declarations in a namespace of their own and without C linkage, so that both
// sets can be seen at once.
#define VELLANT_REFERENCE_C_BEGIN
#define VELLANT_REFERENCE_C_END
namespace ref {
#include "reference.h"
}

namespace {

// A type of the reference spelt with our types: the opaque structs and the enumerations are
// matched by name, everything else is built from them the same way.
template <typename T> struct ours { using type = T; };
template <typename T> using ours_t = typename ours<T>::type;
template <typename T> struct ours<T*> { using type = ours_t<T>*; };
template <typename T> struct ours<const T> { using type = const ours_t<T>; };
template <typename R, typename... A> struct ours<R(A...)> { using type = ours_t<R>(ours_t<A>...); };
#define VELLANT_SAME_TYPE(name)                                                                    \
    template <> struct ours<ref::name> { using type = ::name; };
VELLANT_SAME_TYPE(bps_event_t)
VELLANT_SAME_TYPE(_screen_context)
VELLANT_SAME_TYPE(_screen_window)
VELLANT_SAME_TYPE(dialog_object_t)
VELLANT_SAME_TYPE(dialog_position_t)
VELLANT_SAME_TYPE(dialog_context_menu_icon_t)
VELLANT_SAME_TYPE(dialog_size_t)
#undef VELLANT_SAME_TYPE

// The handle types are the reference's, not merely alike.
static_assert(std::is_same_v<ours_t<ref::screen_context_t>, ::screen_context_t>);
static_assert(std::is_same_v<ours_t<ref::screen_window_t>, ::screen_window_t>);
static_assert(std::is_same_v<ours_t<ref::dialog_instance_t>, ::dialog_instance_t>);

// Each call: our declaration has the reference's type (decltype also fails on a name that is
// overloaded, so there is one declaration only) ...
#define VELLANT_SAME_CALL(type, name, params)                                                      \
    static_assert(std::is_same_v<decltype(::name), ours_t<decltype(ref::name)>>,                   \
                  #name " is not declared as the platform declares it");
VELLANT_REFERENCE_CALLS(VELLANT_SAME_CALL)
#undef VELLANT_SAME_CALL

#define VELLANT_SAME_VALUE(name)                                                                   \
    static_assert(int(::name) == int(ref::name), #name " has another value than the platform's");
VELLANT_SAME_VALUE(SCREEN_APPLICATION_CONTEXT)
VELLANT_SAME_VALUE(SCREEN_PROPERTY_FORMAT)
VELLANT_SAME_VALUE(SCREEN_PROPERTY_USAGE)
VELLANT_SAME_VALUE(SCREEN_FORMAT_RGBX8888)
VELLANT_SAME_VALUE(SCREEN_USAGE_OPENGL_ES1)
VELLANT_SAME_VALUE(NAVIGATOR_EXIT)
VELLANT_SAME_VALUE(NAVIGATOR_SWIPE_DOWN)
VELLANT_SAME_VALUE(DIALOG_POSITION_TOP_CENTER)
VELLANT_SAME_VALUE(DIALOG_POSITION_MIDDLE_CENTER)
VELLANT_SAME_VALUE(DIALOG_POSITION_BOTTOM_CENTER)
VELLANT_SAME_VALUE(DIALOG_SELECT_ICON)
VELLANT_SAME_VALUE(DIALOG_CANCEL_ICON)
VELLANT_SAME_VALUE(DIALOG_OPEN_LINK_ICON)
VELLANT_SAME_VALUE(DIALOG_NO_ICON)
VELLANT_SAME_VALUE(DIALOG_KEEP_ICON)
VELLANT_SAME_VALUE(DIALOG_SIZE_SMALL)
VELLANT_SAME_VALUE(DIALOG_SIZE_MEDIUM)
VELLANT_SAME_VALUE(DIALOG_SIZE_LARGE)
VELLANT_SAME_VALUE(DIALOG_SIZE_TALL)
VELLANT_SAME_VALUE(DIALOG_SIZE_FULL)
#undef VELLANT_SAME_VALUE
// BPS_SUCCESS and BPS_FAILURE are macros in both: a different value would be a redefinition.
static_assert(BPS_SUCCESS == 0 && BPS_FAILURE == -1);

} // namespace

// ... and C linkage: declaring it again with C linkage conflicts with a declaration without it.
#define VELLANT_C_LINKAGE(type, name, params) extern "C" decltype(::name) name;
VELLANT_REFERENCE_CALLS(VELLANT_C_LINKAGE)
#undef VELLANT_C_LINKAGE
