// The base of the tests of KELDAR's modules: no switches on the command line, and every module's
// state as the program starts with it, so that a test sees nothing that another test in the same
// process left behind (each gtest binary also runs whole and shuffled).
#pragma once

#include <gtest/gtest.h>

#include "common/globals.h"
#include "data/dictionary.h"
#include "dialog/dialog_state.h"
#include "driver/driver_state.h"
#include "forms/forms_state.h"
#include "launch/swap_engine.h"
#include "machine/system.h"
#include "output/output_state.h"
#include "screen/screen_state.h"

namespace keldar::testing {

inline void ResetEveryModule() {
    machine::SetArgumentsForTest({});
    ResetCommonState();
    ResetScreenState();
    ResetDialogState();
    ResetDataState();
    ResetFormsState();
    ResetOutputState();
    ResetLaunchState();
    ResetDriverState();
}

class KeldarTest : public ::testing::Test {
protected:
    void SetUp() override { ResetEveryModule(); }
};

}  // namespace keldar::testing
