// The NIST StRD nonlinear regression problems: the .dat files read as they stand (start vectors,
// certified values and the data as text, so that nothing is rounded on the way), and each model
// written in the command language.
#pragma once

#include <string>
#include <vector>

namespace curvax::testing {

struct NistProblem {
    std::string name;
    std::string model;                    // right-hand side, in the command language
    std::vector<std::string> predictors;  // x or x1, x2
    bool log_response = false;            // Nelson fits log(y)
    std::vector<std::string> parameters;  // b1 ... bk
    std::vector<std::string> start[2];    // start 1 (far), start 2 (near), as written
    std::vector<double> certified, certified_se;
    double certified_ssr = 0;
    std::vector<std::vector<std::string>> rows;  // y first, then the predictors, as written
    // Interchangeable blocks of parameters (0-based), e.g. the terms of a sum of exponentials,
    // and parameters whose sign the model ignores (b5 in exp(-(x-b4)^2/b5^2)): without start
    // values the data cannot tell these apart.
    std::vector<std::vector<int>> blocks;
    std::vector<int> sign_free;
    std::vector<std::vector<int>> sign_flips;  // groups whose signs flip together
};

// The smallest LRE over the parameters, after matching interchangeable blocks in the best way.
double MinLreUpToSymmetry(const NistProblem& problem, const std::vector<double>& values,
                          const std::vector<double>& certified);

// The 27 problem names in the usual order.
const std::vector<std::string>& NistProblemNames();

// Reads dir/name.dat; false with a message when it cannot.
bool LoadNistProblem(const std::string& dir, const std::string& name, NistProblem* problem, std::string* error);

// -log10 of the relative error, capped at 11 (the certified digits); 0 for no agreement.
double LogRelativeError(double value, double certified);

// The problem as a command file with the given start (0, 1) or none (-1), data delimited.
std::string NistCommandFile(const NistProblem& problem, int start, int iterations = 200);

}  // namespace curvax::testing
