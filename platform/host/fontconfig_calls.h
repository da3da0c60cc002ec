// fontconfig's calls, as the stand-in's text makes them (late/late.h). No include guard: the
// list is read once for each use of it.
// clang-format off
VELLANT_LATE_CALL(FcBool, CharSetAddChar, (FcCharSet* set, FcChar32 code))
VELLANT_LATE_CALL(FcCharSet*, CharSetCreate, (void))
VELLANT_LATE_CALL(void, CharSetDestroy, (FcCharSet* set))
VELLANT_LATE_CALL(FcBool, CharSetHasChar, (const FcCharSet* set, FcChar32 code))
VELLANT_LATE_CALL(void, ConfigDestroy, (FcConfig* config))
VELLANT_LATE_CALL(FcBool, ConfigSubstitute, (FcConfig* config, FcPattern* pattern, FcMatchKind kind))
VELLANT_LATE_CALL(void, DefaultSubstitute, (FcPattern* pattern))
VELLANT_LATE_CALL(void, FontSetDestroy, (FcFontSet* set))
VELLANT_LATE_CALL(FcFontSet*, FontSort, (FcConfig* config, FcPattern* pattern, FcBool trim, FcCharSet** coverage, FcResult* result))
VELLANT_LATE_CALL(FcConfig*, InitLoadConfigAndFonts, (void))
VELLANT_LATE_CALL(FcBool, PatternAddBool, (FcPattern* pattern, const char* object, FcBool value))
VELLANT_LATE_CALL(FcBool, PatternAddCharSet, (FcPattern* pattern, const char* object, const FcCharSet* value))
VELLANT_LATE_CALL(FcBool, PatternAddInteger, (FcPattern* pattern, const char* object, int value))
VELLANT_LATE_CALL(FcPattern*, PatternCreate, (void))
VELLANT_LATE_CALL(void, PatternDestroy, (FcPattern* pattern))
VELLANT_LATE_CALL(FcResult, PatternGetCharSet, (const FcPattern* pattern, const char* object, int n, FcCharSet** value))
VELLANT_LATE_CALL(FcResult, PatternGetInteger, (const FcPattern* pattern, const char* object, int n, int* value))
VELLANT_LATE_CALL(FcResult, PatternGetString, (const FcPattern* pattern, const char* object, int n, FcChar8** value))
// clang-format on
