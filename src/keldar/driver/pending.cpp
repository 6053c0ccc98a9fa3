// Weak stand-ins for the calls declared in pending.h; see there.
#include "driver/pending.h"

#include <string>

#include "driver/globals.h"
#include "forms/form_field.h"
#include "machine/dos.h"

#define KELDAR_WEAK __attribute__((weak))

namespace keldar {

KELDAR_WEAK void InitialiseSettings() { FormFieldCount = 42; }
KELDAR_WEAK void LoadSettings() {
    machine::DosFile f;
    if (f.Open(DefaultsFilePath, machine::OpenMode::Read) != machine::DosError::None) {
        machine::TakeIOResult();
        DefaultsFileFound = false;
        return;
    }
    FormFieldCount = 0;
    while (FormFieldCount < kFormFieldSlots) {
        auto r = f.Read(FormFields[FormFieldCount + 1].bytes.data(), FormField::kBytes);
        if (!r.ok() || r.value < FormField::kBytes) break;
        ++FormFieldCount;
    }
    f.Close();
    machine::TakeIOResult();
}
KELDAR_WEAK void SaveSettings() {
    machine::DosFile f;
    if (f.Create(DefaultsFilePath) == machine::DosError::None) {
        for (int i = 1; i <= FormFieldCount; ++i) f.Write(FormFields[i].bytes.data(), FormField::kBytes);
        f.Close();
    }
    machine::TakeIOResult();
}
KELDAR_WEAK void EditForm(std::uint8_t, std::uint8_t, std::uint8_t) {}
KELDAR_WEAK void BeginOutput(std::string_view) {}
KELDAR_WEAK void WriteSelectionLines() {}
KELDAR_WEAK void WriteListingLine(std::string_view) {}
KELDAR_WEAK void EndOutput() { ++OutputCounter; }
KELDAR_WEAK void OpenPrinter(int) {}
KELDAR_WEAK void OpenLogFile() {}
KELDAR_WEAK void CloseLogFile() {}
KELDAR_WEAK bool CaseSelected(int) { return true; }
KELDAR_WEAK int CaseWeight(int) { return 1; }

}  // namespace keldar
