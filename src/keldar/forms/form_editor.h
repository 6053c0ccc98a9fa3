// The settings form: one page of FormFields in a framed window, each field handed to the editor
// of its kind, moving between fields by the key that ended the edit, left by F10 or an exit
// request. The form's click handler, which every field editor installs before it waits, may
// change CurrentField and LastKey under the running editor.
#pragma once

#include <cstdint>

#include "forms/forms_state.h"

namespace keldar {

// Shows fields first..last and edits them from start; returns on F10. An exit request that is
// confirmed (or, when the host started the program, any exit request) runs FormExitWork (the run
// driver's OrderlyExit) and ends the program with exit code 0: it does not return.
void EditForm(std::uint8_t first, std::uint8_t last, std::uint8_t start);
void FormClickHandler();

// The help page of the field being edited; page 0 (the overview) when no field is current.
std::uint16_t CurrentHelpPage();

// Page layout, as EditForm computes it (exposed for the tests and the fuzz targets).
struct FormLayout {
    int label_width = 1, value_width = 1;
    int left = 0, top = 0, right = 0, bottom = 0;
    int ValueColumn() const { return left + label_width + 5; }
};
FormLayout ComputeFormLayout(std::uint8_t first, std::uint8_t last);
// Draws every field row of the page (without the window) as EditForm does.
void DrawFormFields(const FormLayout& layout, std::uint8_t first, std::uint8_t last);

}  // namespace keldar
