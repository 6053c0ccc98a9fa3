/*
 * Reads the text of a problem's .dat file into a NistProblem, writes that problem out again as a
 * command file, and scores fitted values against the certified ones. LoadNistProblem joins what
 * the file holds with a model formula looked up by name in the table below, and sets the index
 * groups that describe the model's symmetries. MinLreUpToSymmetry later uses those groups to score
 * an answer under every equivalent labelling. NistCommandFile passes start values and data through
 * as text, except for a response that must be logged.
 */
#include "tests/nist_problems.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <sstream>

namespace curvax::testing {

namespace {

// clang-format off
const std::map<std::string, std::string> kModels = {
    {"Bennett5", "b1 * (b2+x)^(-1/b3)"},
    {"BoxBOD",   "b1*(1-exp(-b2*x))"},
    {"Chwirut1", "exp(-b1*x)/(b2+b3*x)"},
    {"Chwirut2", "exp(-b1*x)/(b2+b3*x)"},
    {"DanWood",  "b1*x^b2"},
    {"ENSO",     "b1 + b2*cos(2*pi*x/12) + b3*sin(2*pi*x/12) + b5*cos(2*pi*x/b4) + b6*sin(2*pi*x/b4)"
                 " + b8*cos(2*pi*x/b7) + b9*sin(2*pi*x/b7)"},
    {"Eckerle4", "(b1/b2) * exp(-0.5*((x-b3)/b2)^2)"},
    {"Gauss1",   "b1*exp(-b2*x) + b3*exp(-(x-b4)^2/b5^2) + b6*exp(-(x-b7)^2/b8^2)"},
    {"Gauss2",   "b1*exp(-b2*x) + b3*exp(-(x-b4)^2/b5^2) + b6*exp(-(x-b7)^2/b8^2)"},
    {"Gauss3",   "b1*exp(-b2*x) + b3*exp(-(x-b4)^2/b5^2) + b6*exp(-(x-b7)^2/b8^2)"},
    {"Hahn1",    "(b1+b2*x+b3*x^2+b4*x^3) / (1+b5*x+b6*x^2+b7*x^3)"},
    {"Kirby2",   "(b1 + b2*x + b3*x^2) / (1 + b4*x + b5*x^2)"},
    {"Lanczos1", "b1*exp(-b2*x) + b3*exp(-b4*x) + b5*exp(-b6*x)"},
    {"Lanczos2", "b1*exp(-b2*x) + b3*exp(-b4*x) + b5*exp(-b6*x)"},
    {"Lanczos3", "b1*exp(-b2*x) + b3*exp(-b4*x) + b5*exp(-b6*x)"},
    {"MGH09",    "b1*(x^2+x*b2) / (x^2+x*b3+b4)"},
    {"MGH10",    "b1 * exp(b2/(x+b3))"},
    {"MGH17",    "b1 + b2*exp(-x*b4) + b3*exp(-x*b5)"},
    {"Misra1a",  "b1*(1-exp(-b2*x))"},
    {"Misra1b",  "b1 * (1-(1+b2*x/2)^(-2))"},
    {"Misra1c",  "b1 * (1-(1+2*b2*x)^(-.5))"},
    {"Misra1d",  "b1*b2*x*((1+b2*x)^(-1))"},
    {"Nelson",   "b1 - b2*x1 * exp(-b3*x2)"},
    {"Rat42",    "b1 / (1+exp(b2-b3*x))"},
    {"Rat43",    "b1 / ((1+exp(b2-b3*x))^(1/b4))"},
    {"Roszman1", "b1 - b2*x - atan(b3/(x-b4))/pi"},
    {"Thurber",  "(b1 + b2*x + b3*x^2 + b4*x^3) / (1 + b5*x + b6*x^2 + b7*x^3)"},
};
// clang-format on

std::vector<std::string> Words(const std::string& line) {
    // Runs of blanks count as one separator, and a blank line gives an empty vector, which the
    // loader tests before it looks at the first word.
    std::istringstream in(line);
    std::vector<std::string> words;
    std::string w;
    while (in >> w) words.push_back(w);
    return words;
}

}  // namespace

// Each name serves both as a key of kModels and as the stem of the .dat file, so a new problem
// needs all three. The static vector is built on the first call, and the reference stays valid
// afterwards.
const std::vector<std::string>& NistProblemNames() {
    static const std::vector<std::string> names = {
        "Misra1a", "Chwirut2", "Chwirut1", "Lanczos3", "Gauss1",   "Gauss2", "DanWood",  "Misra1b", "Kirby2",
        "Hahn1",   "Nelson",   "MGH17",    "Lanczos1", "Lanczos2", "Gauss3", "Misra1c",  "Misra1d", "Roszman1",
        "ENSO",    "MGH09",    "Thurber",  "BoxBOD",   "Rat42",    "MGH10",  "Eckerle4", "Rat43",   "Bennett5"};
    return names;
}

// An unreadable file or an unknown name leaves *p untouched; later failures leave it partly
// filled. *error is written only on failure. A number that std::stod cannot parse throws instead
// of returning false.
bool LoadNistProblem(const std::string& dir, const std::string& name, NistProblem* p, std::string* error) {
    std::ifstream in(dir + "/" + name + ".dat");
    if (!in) {
        *error = "cannot open " + dir + "/" + name + ".dat";
        return false;
    }
    auto model = kModels.find(name);
    if (model == kModels.end()) {
        *error = "no model for " + name;
        return false;
    }
    *p = NistProblem{};
    p->name = name;
    p->model = model->second;
    // The Nelson formula gives the logarithm of the response, so NistCommandFile must log the
    // first column before writing it.
    p->log_response = name == "Nelson";
    // Each pair is an amplitude and its rate, such as b1 and b2 at indices 0 and 1. They must move
    // together for the sum to stay the same.
    if (name.rfind("Lanczos", 0) == 0) p->blocks = {{0, 1}, {2, 3}, {4, 5}};
    if (name.rfind("Gauss", 0) == 0) {
        // The blocks are b3 to b5 and b6 to b8, the two peaks. The leading b1*exp(-b2*x) has
        // another form and cannot be swapped with them.
        p->blocks = {{2, 3, 4}, {5, 6, 7}};
        p->sign_free = {4, 7};
    }
    // Here amplitudes and rates are not neighbours: b2 goes with b4 and b3 with b5.
    if (name == "MGH17") p->blocks = {{1, 3}, {2, 4}};
    if (name == "ENSO") {
        p->blocks = {{3, 4, 5}, {6, 7, 8}};
        p->sign_flips = {{3, 5}, {6, 8}};  // cos(2 pi x/-P) = cos(2 pi x/P), sin changes sign
    }
    if (name == "Eckerle4") p->sign_flips = {{0, 1}};  // (b1/b2) exp(-((x-b3)/b2)^2/2)
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    bool in_data = false;
    for (const std::string& line : lines) {
        auto w = Words(line);
        if (w.empty()) continue;
        // A row such as "b1 = 500 250 238.9 2.7" gives the name, both starts, the certified
        // estimate and its standard error. The starts stay text; only the certified numbers are
        // converted.
        if (!in_data && w.size() == 6 && w[1] == "=" && w[0].size() >= 2 && w[0][0] == 'b') {
            p->parameters.push_back(w[0]);
            p->start[0].push_back(w[2]);
            p->start[1].push_back(w[3]);
            p->certified.push_back(std::stod(w[4]));
            p->certified_se.push_back(std::stod(w[5]));
        } else if (!in_data && line.find("Residual Sum of Squares:") != std::string::npos) {
            p->certified_ssr = std::stod(w.back());
        } else if (!in_data && w[0] == "Data:" && w.size() >= 3 && w[1] == "y") {
            // Requiring y as the second word keeps other "Data:" lines from ending the header.
            // From here on every line that is not blank must be a data row.
            in_data = true;
            p->predictors.assign(w.begin() + 2, w.end());
        } else if (in_data) {
            // One response plus the predictors: with x1 and x2 a row must have three words.
            if (w.size() != p->predictors.size() + 1) {
                *error = name + ": a data line with " + std::to_string(w.size()) + " values";
                return false;
            }
            p->rows.push_back(w);
        }
    }
    if (p->parameters.empty() || p->rows.empty()) {
        *error = name + ": no parameters or no data found";
        return false;
    }
    return true;
}

double LogRelativeError(double value, double certified) {
    // This has to come first: std::min(11.0, NaN) returns 11.0, so a NaN would otherwise get the
    // full score.
    if (!std::isfinite(value)) return 0;
    double err = std::fabs(value - certified);
    if (err == 0) return 11;
    // A certified zero has no relative error, so the absolute error is used. For example, 2.002
    // against 2 gives 0.002 / 2 = 0.001, a score of 3.
    double lre = certified == 0 ? -std::log10(err) : -std::log10(err / std::fabs(certified));
    return std::max(0.0, std::min(11.0, lre));
}

// Each candidate is scored by its worst parameter, and the best candidate wins. With all groups
// empty there is one candidate, the values as given. Blocks must be equally long, and certified
// must be at least as long as values.
double MinLreUpToSymmetry(const NistProblem& p, const std::vector<double>& values,
                          const std::vector<double>& certified) {
    std::vector<int> perm(p.blocks.size());
    // Ascending order is the first permutation, so the next_permutation loop visits every one.
    for (std::size_t i = 0; i < perm.size(); ++i) perm[i] = static_cast<int>(i);
    double best = 0;
    // One bit for each flip group: ENSO has two groups, so 4 masks times 2 block orders make 8
    // candidates.
    const std::size_t flips = std::size_t{1} << p.sign_flips.size();
    do {
        for (std::size_t mask = 0; mask < flips; ++mask) {
            std::vector<double> v = values;
            // Reads from values, not v, so a swap does not overwrite what it still needs. For
            // MGH17 with perm {1, 0}, v[1] and v[3] take values[2] and values[4].
            for (std::size_t b = 0; b < p.blocks.size(); ++b)
                for (std::size_t k = 0; k < p.blocks[b].size(); ++k)
                    v[static_cast<std::size_t>(p.blocks[b][k])] =
                        values[static_cast<std::size_t>(p.blocks[static_cast<std::size_t>(perm[b])][k])];
            for (std::size_t g = 0; g < p.sign_flips.size(); ++g)
                if (mask & (std::size_t{1} << g))
                    for (int i : p.sign_flips[g]) v[static_cast<std::size_t>(i)] = -v[static_cast<std::size_t>(i)];
            for (int i : p.sign_free) v[static_cast<std::size_t>(i)] = std::fabs(v[static_cast<std::size_t>(i)]);
            double lre = 11;
            for (std::size_t k = 0; k < v.size(); ++k) {
                double c = certified[k];
                if (std::find(p.sign_free.begin(), p.sign_free.end(), static_cast<int>(k)) != p.sign_free.end())
                    c = std::fabs(c);
                lre = std::min(lre, LogRelativeError(v[k], c));
            }
            best = std::max(best, lre);
        }
    } while (std::next_permutation(perm.begin(), perm.end()));
    return best;
}

// A start of 0 or more indexes p.start, so only 0 and 1 are valid there; a negative one lists the
// parameters without values.
std::string NistCommandFile(const NistProblem& p, int start, int iterations) {
    std::ostringstream out;
    out << "TITLE NIST " << p.name << (start >= 0 ? " start " + std::to_string(start + 1) : " no start values")
        << "\r\n";
    std::string dep = p.log_response ? "ly" : "y";
    out << "VARIABLES " << dep;
    for (const auto& x : p.predictors) out << "," << x;
    out << "\r\nPARAMETERS ";
    for (std::size_t k = 0; k < p.parameters.size(); ++k) {
        if (k) out << ", ";
        out << p.parameters[k];
        if (start >= 0) out << "=" << p.start[start][k];
    }
    out << "\r\nFUNCTION " << dep << " = " << p.model << "\r\n";
    out << "TOLERANCE 1E-10\r\nITERATIONS " << iterations << "\r\nCONFIDENCE 95\r\nDATA\r\n";
    for (const auto& row : p.rows) {
        if (p.log_response) {
            char buf[64];
            // 17 significant digits bring a double back exactly when read, so logging adds no loss
            // from printing.
            std::snprintf(buf, sizeof buf, "%.17g", std::log(std::stod(row[0])));
            out << buf;
        } else {
            out << row[0];
        }
        for (std::size_t k = 1; k < row.size(); ++k) out << "," << row[k];
        out << "\r\n";
    }
    return out.str();
}

}  // namespace curvax::testing
