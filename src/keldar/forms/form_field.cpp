/*
 * Holds the forms module's single state object and the fixed pairs of texts that toggle fields
 * show.
 */
#include "forms/form_field.h"
#include "forms/forms_state.h"

namespace keldar {

FormsState FormsModule;

// Assigns into the existing object, so the references in forms_state.h stay bound. FormExitWork
// becomes null again and must be set anew.
void ResetFormsState() { FormsModule = FormsState{}; }

namespace {
// clang-format off
//                                 state 0         state 1
constexpr std::string_view kToggleTexts[20][2] = {
    {"", ""},
    /*  1 */ {"No ",         "Yes"},
    /*  2 */ {"Dichotomies", "Multiple   "},
    /*  3 */ {"Responses  ", "Respondants"},
    /*  4 */ {"AND",         "OR "},
    /*  5 */ {"Value      ", "Frequencies"},
    /*  6 */ {"Listwise",    "Pairwise"},
    /*  7 */ {"1-tailed",    "2-tailed"},
    /*  8 */ {"Simple",      "Mixte "},
    /*  9 */ {"Paired     ", "Independent"},
    /* 10 */ {"2 samples",   "Extended "},
    /* 11 */ {"Contingency", "Inter-rater"},
    /* 12 */ {"Horizontal",  "Vertical  "},
    /* 13 */ {"LPT",         "COM"},
    /* 14 */ {"Before",      "After "},
    /* 15 */ {"Responses  ", "Dichotomies"},
    /* 16 */ {"Frequencies", "Crosstab   "},
    /* 17 */ {"Portrait ",   "Landscape"},
    /* 18 */ {"Ascending ",  "Descending"},
    /* 19 */ {"PCX ",        "HPGL"},
};
// clang-format on
}  // namespace

std::string_view ToggleText(int pair, int state) {
    // A pair or state outside the table, as a loaded record may hold, gives an empty text. Both
    // texts of a pair have equal length, so either one fully covers the other on the screen.
    if (pair < 1 || pair > 19 || state < 0 || state > 1) return "";
    return kToggleTexts[pair][state];
}

}  // namespace keldar
