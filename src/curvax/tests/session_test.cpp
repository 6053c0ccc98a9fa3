// Whole runs of a command file: the status of every kind of ending, the warnings, the counts
// of cases, SWEEP, the CSV files and the images, and the faults that stop a run with a message.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <new>
#include <random>
#include <sstream>

#include <unistd.h>

#include "app/session.h"
#include "expr/derivative.h"
#include "plot/png_plot.h"
#include "solve/derivative_check.h"
#include "solve/householder.h"
#include "solve/problem.h"
#include "solve/thread_pool.h"

namespace curvax::app {
namespace {

using solve::StopReason;

// Ends each line with a line break, the last one too. Has searches this text, and the tests print
// it when a check fails.
std::string Listing(const SessionResult& r) {
    std::string s;
    for (const auto& l : r.listing) s += l + "\n";
    return s;
}

// Wrapped text is found across line breaks: runs of blanks and line ends count as one blank.
std::string Squeeze(const std::string& s) {
    // Builds the result in one pass, keeping a blank only if something other than a blank came
    // before it. "  a \n b\n" becomes "a b ": the leading run goes because out is still empty, the
    // middle run shrinks to one blank, and the final line end stays as one blank. Tabs are copied
    // as they are.
    std::string out;
    for (char c : s) {
        bool blank = c == ' ' || c == '\n';
        if (blank && (out.empty() || out.back() == ' ')) continue;
        out += blank ? ' ' : c;
    }
    return out;
}

// Both sides go through Squeeze, so the column padding in an expected text such as "Cases read
// 40" need not match the listing's padding, and a sentence is found even where the listing wraps
// it.
bool Has(const SessionResult& r, const std::string& text) {
    return Squeeze(Listing(r)).find(Squeeze(text)) != std::string::npos;
}

SessionResult RunFile(const std::string& content) {
    SessionOptions o;
    // With write_files off these runs need no folder of their own. The tests that look at files or
    // at file warnings call RunSession directly from inside an InTempDir.
    o.write_files = false;
    return RunSession(content, o);
}

// y = 3 exp(-0.7 x) + 0.5 with a small deterministic wobble.
std::string ExpData(int n) {
    std::ostringstream s;
    for (int i = 0; i < n; ++i) {
        // x starts at 0 and steps by 0.25, so 40 rows reach 9.75, and the first row is 0,3.5. A
        // fit should therefore come near a = 3, b = 0.7, c = 0.5, while the wobble of at most 0.01
        // keeps the residuals from vanishing. The last row ends with a line break, so a test can
        // append further rows.
        double x = 0.25 * i;
        s << x << "," << 3 * std::exp(-0.7 * x) + 0.5 + 0.01 * std::sin(7.0 * i) << "\n";
    }
    return s.str();
}

// A temporary folder that is the current directory while it lives.
class InTempDir {
public:
    // The old directory is taken in the initialiser list, before the body changes it; the
    // destructor depends on that value.
    InTempDir() : old_(std::filesystem::current_path()) {
        // The process id separates test processes that run at the same time, and the counter
        // separates the objects made one after another in a single process.
        dir_ = std::filesystem::temp_directory_path() /
               ("curvax_test_" + std::to_string(::getpid()) + "_" + std::to_string(counter_++));
        std::filesystem::create_directories(dir_);
        // The current directory belongs to the whole process, so relative names in a command file
        // land here. Two of these objects must not overlap in different threads.
        std::filesystem::current_path(dir_);
    }
    // Steps back out before deleting, so that the process is never left standing in a folder that
    // has been removed.
    ~InTempDir() {
        std::filesystem::current_path(old_);
        std::filesystem::remove_all(dir_);
    }
    const std::filesystem::path& path() const { return dir_; }

private:
    static inline int counter_ = 0;
    std::filesystem::path old_, dir_;
};

std::string ReadFile(const std::filesystem::path& p) {
    // Binary mode keeps "\r\n" as two characters on every platform, which the CSV tests rely on,
    // and leaves PNG bytes unchanged. A file that cannot be opened reads as an empty string.
    std::ifstream f(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// cairo and fontconfig keep font caches for the life of the process; free them at the end.
class FontCacheRelease : public ::testing::Environment {
public:
    // googletest calls this once after the last test has run, when no test can still be drawing.
    void TearDown() override { plot::ReleaseFontCaches(); }
};
// The constant exists for its initialiser, which registers the environment before main starts the
// tests. googletest takes ownership of the object, so it must not be deleted here.
const auto* const kFontCacheRelease = ::testing::AddGlobalTestEnvironment(new FontCacheRelease);

TEST(Session, ConvergedFitReportsEverything) {
    SessionResult r = RunFile("TITLE decay\nVARIABLES x,y\nPARAMETERS a=1,b=0.1,c=0\nFUNCTION y = a*exp(-b*x)+c\n"
                              "COVARIANCE\nDATA\n" +
                              ExpData(40));
    // The two ASSERT lines leave the test at once on failure, which keeps fits[0] below from being
    // read out of an empty vector.
    ASSERT_EQ(r.exit_code, 0);
    ASSERT_EQ(r.fits.size(), 1u);
    EXPECT_EQ(r.fits[0].reason, StopReason::Converged);
    // Index 1 is b, the second name in PARAMETERS. ExpData decays at 0.7, and the wobble may move
    // the estimate by less than 0.01.
    EXPECT_NEAR(r.fits[0].stats.params[1].estimate, 0.7, 0.01);
    for (const char* part :
         {"Cases read                  40", "Cases left out              0", "CONVERGED", "Residual sum of squares",
          "Residual standard error", "R-squared", "Adjusted R-squared", "95% confidence interval", "Covariance matrix",
          "Correlation matrix", "Derivative check", "the columns of the Jacobian", "The command file:"})
        EXPECT_TRUE(Has(r, part)) << part;
}

TEST(Session, EveryLineFitsSeventyNineColumns) {
    // The title is 120 letters without a blank, so wrapping at blanks alone could not bring it
    // within 79 columns. The other commands switch on the plots, the tables and the iteration
    // history, so that their lines are measured as well.
    SessionResult r = RunFile("! KELDAR\nTITLE " + std::string(120, 'T') +
                              "\nVARIABLES x,y\nPARAMETERS a=1,b=0.1,c=0\nFUNCTION y = a*exp(-b*x)+c\nCOVARIANCE\n"
                              "PLOT GRID RESIDUAL ITERATION VALUES NOPAUSE\nRPLOT GRID\nNPLOT GRID\nDATA\n" +
                              ExpData(60));
    ASSERT_EQ(r.exit_code, 0);
    for (const auto& line : r.listing) EXPECT_LE(line.size(), 79u) << line;
    EXPECT_FALSE(Has(r, "The command file:"));  // "! KELDAR" leaves the command lines out
    EXPECT_TRUE(Has(r, "Iteration history"));
    EXPECT_TRUE(Has(r, "The plotted values"));
    EXPECT_TRUE(Has(r, "Normal probability plot"));
}

TEST(Session, EndingsAndWarnings) {
    // One command file with the stop reason it must end in and the texts its listing must contain.
    // An empty list of texts checks the reason alone.
    struct Case {
        const char* what;
        std::string file;
        StopReason reason;
        std::vector<const char*> listing_parts;
    };
    const std::string head = "VARIABLES x,y\n";
    std::ostringstream exact, line_data;
    // Gives 0,1 then 1,3 up to 5,11, exactly on y = 2x + 1, so a straight line leaves no residual
    // at all.
    for (int i = 0; i < 6; ++i) exact << i << "," << 2 * i + 1 << "\n";
    // Each file forces its ending. In a*b*exp(-x)+c only the product matters, so a=1, b=3 and a=3,
    // b=1 draw the same curve. The data want a near 3, above the upper bound of 2.5. A start of
    // b=-1 lies below the lower bound of 0 but still converges. One iteration from b=5 is too few.
    // The last data are x/(1+x) rounded to two decimals, so the fit starts close to its solution
    // without being perfect.
    const Case cases[] = {
        {"perfect fit",
         head + "PARAMETERS a=1,b=0\nFUNCTION y = a*x+b\nDATA\n" + exact.str(),
         StopReason::PerfectFit,
         {"PERFECT FIT"}},
        {"singular",
         head + "PARAMETERS a=1,b=1,c=0\nFUNCTION y = a*b*exp(-x)+c\nDATA\n" + ExpData(20),
         StopReason::Singular,
         {"SINGULAR", "cannot determine a and b separately", "undetermined"}},
        {"at a bound",
         head + "PARAMETERS a=1,b=0.1,c=0\nFUNCTION y = a*exp(-b*x)+c\nCONSTRAIN 0,2.5\nDATA\n" + ExpData(40),
         StopReason::AtBound,
         {"PARAMETER AT BOUND", "a*", "a is at its upper bound 2.5"}},
        {"start outside the bounds",
         head + "PARAMETERS a=1,b=-1,c=0\nFUNCTION y = a*exp(-b*x)+c\nCONSTRAIN 0,5\nDATA\n" + ExpData(40),
         StopReason::Converged,
         {"The start value of b lies outside the CONSTRAIN bounds"}},
        {"iteration limit",
         head + "PARAMETERS a=1,b=5,c=0\nFUNCTION y = a*exp(-b*x)+c\nITERATIONS 1\nDATA\n" + ExpData(40),
         StopReason::IterationLimit,
         {"NOT CONVERGED", "Estimates: NOT CONVERGED"}},
        {"correlated",
         head + "PARAMETERS a=1,b=1\nFUNCTION y = a*x/(b+x)\nDATA\n1,0.5\n2,0.67\n3,0.75\n4,0.8\n5,0.83\n",
         StopReason::Converged,
         {}},
    };
    for (const Case& c : cases) {
        SessionResult r = RunFile(c.file);
        ASSERT_EQ(r.fits.size(), 1u) << c.what;
        EXPECT_EQ(r.fits[0].reason, c.reason) << c.what << "\n" << Listing(r);
        // Estimates are expected after every one of these endings, including the singular fit and
        // the one cut off by the limit.
        EXPECT_TRUE(r.fits[0].has_estimates) << c.what;
        for (const char* part : c.listing_parts)
            EXPECT_TRUE(Has(r, part)) << c.what << ": " << part << "\n" << Listing(r);
    }
}

TEST(Session, TheIterationLimitHoldsForTheWholeFit) {
    // Far from the solution: the first fit, variable projection and a search would each take
    // iterations of their own; ITERATIONS 3 is all the fit gets.
    SessionResult r = RunFile(
        "VARIABLES x,y\nPARAMETERS a=1,b=5,c=0\nFUNCTION y = a*exp(-b*x)+c\nITERATIONS 3\nDATA\n" + ExpData(40));
    ASSERT_EQ(r.fits.size(), 1u);
    // The bound of 10 on the sum of squares below shows progress, because the start is worse than
    // that. With a=1, b=5, c=0 the first two cases alone miss by 2.5 and about 2.74, and their
    // squares add up to more than 13.
    const FitReport& f = r.fits[0];
    EXPECT_EQ(f.reason, StopReason::IterationLimit);
    // The total over the whole fit is checked, since a limit applied to each stage separately
    // would let the sum of the stages go past 3.
    EXPECT_LE(f.outcome.total_iterations, 3);
    EXPECT_TRUE(f.has_estimates);
    EXPECT_FALSE(f.outcome.result.converged);
    // The best estimates reached are kept: better than the start.
    EXPECT_LT(f.stats.ssr, 10.0);
    for (const char* part : {"Iteration limit 3 for the whole fit", "ITERATION LIMIT", "NOT CONVERGED",
                             "Estimates: NOT CONVERGED (the best values found)"})
        EXPECT_TRUE(Has(r, part)) << part << "\n" << Listing(r);
    EXPECT_FALSE(Has(r, "in all")) << Listing(r);

    // Without start values the search refines its candidates on its own budget, said so; the fit
    // from what it found stays within the limit.
    SessionResult s = RunFile("VARIABLES x,y\nPARAMETERS a,b,c\nFUNCTION y = a*exp(-b*x)+c\nITERATIONS 2\nDATA\n" +
                              ExpData(40));
    ASSERT_EQ(s.fits.size(), 1u);
    EXPECT_LE(s.fits[0].outcome.total_iterations, 2);
    EXPECT_TRUE(Has(s, "(up to 100 iterations each, a budget of the search's own)")) << Listing(s);
}

TEST(Session, NonFiniteStartIsNamedThenSearchedPast) {
    SessionResult r = RunFile("VARIABLES x,y\nPARAMETERS a=5,b=1\nFUNCTION y = b*sqrt(x-a)\nDATA\n"
                              "1,1.01\n2,1.41\n3,1.73\n4,2.0\n5,2.24\n");
    ASSERT_EQ(r.fits.size(), 1u);
    EXPECT_TRUE(Has(r,
                    "not finite at the start values: in case 1 (line 5) sqrt(x-a) gives NaN, from the square root of a "
                    "negative number (-4)"))
        << Listing(r);
    EXPECT_TRUE(Has(r, "The fit from the given start values could not begin"));
    EXPECT_TRUE(Has(r, "Start values were searched"));
    EXPECT_EQ(r.fits[0].reason, StopReason::Converged);
    // The smallest x is 1, so x-a stays positive in every case only while a is below 1.
    EXPECT_LT(r.fits[0].stats.params[0].estimate, 1);
}

TEST(Session, WithoutStartValuesTheSearchIsReported) {
    // The names in PARAMETERS carry no values, so the fit has nothing to begin from until the
    // search has supplied a start. The estimate of b must meet the same tolerance as in the run
    // that was given start values.
    SessionResult r = RunFile("VARIABLES x,y\nPARAMETERS a,b,c\nFUNCTION y = a*exp(-b*x)+c\nDATA\n" + ExpData(40));
    ASSERT_EQ(r.fits.size(), 1u);
    EXPECT_EQ(r.fits[0].reason, StopReason::Converged);
    EXPECT_NEAR(r.fits[0].stats.params[1].estimate, 0.7, 0.01);
    EXPECT_TRUE(Has(r, "none given; they are searched for"));
    EXPECT_TRUE(Has(r, "Searched start values"));
}

TEST(Session, MissingValuesAreCountedAndLeftOut) {
    // The third row has no x and the fourth no y, so both are left out. The first row lacks only
    // z. Six cases read less two gives n = 4.
    SessionResult r = RunFile("VARIABLES x,z,y\nPARAMETERS a=1,b=0\nFUNCTION y = a*x+b\nDATA\n"
                              "1,,2.1\n2,5,3.9\n,1,6\n4,1,\n5,1,10.1\n6,1,11.8\n");
    ASSERT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.fits[0].stats.n, 4u);  // z is not used, so its gap does not count
    EXPECT_TRUE(Has(r, "Cases read                  6"));
    EXPECT_TRUE(Has(r, "Cases left out              2 (a missing value"));
}

TEST(Session, FatalFaultsStopWithTheMessage) {
    struct Case {
        std::string file;
        const char* message;
    };
    const Case cases[] = {
        {"VARIABLES x,y\nFOO\nPARAMETERS a\nFUNCTION y=a*x\nDATA\n1,2\n", "Line 2: unknown keyword \"FOO\""},
        {"VARIABLES x,y\nPARAMETERS a,b,c\nFUNCTION y=a*x+b+c*x^2\nDATA\n1,2\n2,3\n",
         "Line 4: there are fewer cases (2) than parameters (3)"},
        {"VARIABLES x,y\nPARAMETERS a,b\nFUNCTION y=a*x+b\nDATA\n1,2\n,3\n2,\n",
         "2 cases were left out for missing values, of 3 cases read"},
        {"VARIABLES x,y\nPARAMETERS a\nFUNCTION y=a*x+w\nDATA\n1,2\n",
         "\"w\" is neither a variable, a parameter nor a constant"},
    };
    for (const Case& c : cases) {
        SessionResult r = RunFile(c.file);
        // A fault of this kind comes back as exit code 1 with no fits and its message in the
        // listing, so a caller reads the result in the same way as after a good run.
        EXPECT_EQ(r.exit_code, 1) << c.message;
        EXPECT_TRUE(r.fits.empty());
        EXPECT_TRUE(Has(r, c.message)) << c.message << "\n" << Listing(r);
    }
}

TEST(Session, SweepFitsEachValueAndSummarises) {
    SessionResult r = RunFile("VARIABLES x,y\nPARAMETERS a=1,b=0.1\nCONSTANT c=0\nFUNCTION y = a*exp(-b*x)+c\n"
                              "SWEEP c = 0 TO 1 BY 0.5\nDATA\n" +
                              ExpData(40));
    // Both ends of the sweep belong to it: 0, 0.5 and 1 give three fits.
    ASSERT_EQ(r.fits.size(), 3u);
    // The entry pairs the swept constant with its value. Exact comparison works here because 0.5
    // and 1 have exact binary forms.
    EXPECT_EQ(r.fits[2].sweep[0].second, 1.0);
    // With c held at its true value 0.5 the fit is best.
    EXPECT_LT(r.fits[1].stats.ssr, r.fits[0].stats.ssr);
    EXPECT_LT(r.fits[1].stats.ssr, r.fits[2].stats.ssr);
    EXPECT_TRUE(Has(r, "Fit 2 of 3: c = 0.5"));
    EXPECT_TRUE(Has(r, "Summary of the sweep"));
}

TEST(Session, CsvFilesCarryPredictionsAndIntervals) {
    InTempDir tmp;
    SessionOptions o;
    // The command file names sub\vals.csv with a backslash, yet the file is read back below from
    // sub/vals.csv, so the backslash must count as a folder separator. The appended row "99,"
    // becomes case 31, without a y.
    SessionResult r = RunSession("VARIABLES x,y\nPARAMETERS a=1,b=0.1,c=0\nFUNCTION y = a*exp(-b*x)+c\n"
                                 "CONFIDENCE 90\nOUTPUT sub\\vals.csv\nPOUTPUT pars.csv\nDATA\n" +
                                     ExpData(30) + "99,\n",
                                 [&] {
                                     // The folder is made while the arguments are being evaluated,
                                     // so it is there before RunSession starts. It lands in the
                                     // temporary folder because tmp was constructed first.
                                     std::filesystem::create_directory("sub");
                                     return o;
                                 }());
    ASSERT_EQ(r.exit_code, 0) << Listing(r);
    std::string vals = ReadFile(tmp.path() / "sub" / "vals.csv");
    std::istringstream in(vals);
    std::string header, first, last, line;
    std::getline(in, header);
    // std::getline removes only "\n", so the "\r" left at the end shows that the lines end in
    // "\r\n".
    EXPECT_EQ(header, "case,x,y,used,predicted,residual,mean_lower,mean_upper,prediction_lower,prediction_upper\r");
    std::getline(in, first);
    while (std::getline(in, line)) last = line;
    // The case with y missing is predicted, without a residual.
    EXPECT_EQ(last.rfind("31,99,,0,", 0), 0u) << last;
    std::vector<double> f;
    std::istringstream fields(first);
    // The cells follow the header: f[2] is y, f[4] predicted, f[5] residual, f[6] and f[7] the
    // mean interval, f[8] and f[9] the prediction interval. The last cell still carries "\r",
    // which std::stod ignores after the number.
    for (std::string cell; std::getline(fields, cell, ',');) f.push_back(std::stod(cell));
    ASSERT_EQ(f.size(), 10u);
    EXPECT_NEAR(f[4] + f[5], f[2], 1e-12);  // predicted + residual = y
    EXPECT_LT(f[6], f[4]);                  // mean interval around the prediction
    EXPECT_LT(f[8], f[6]);                  // the prediction interval is wider
    // The prediction interval has the same width on both sides of the predicted value.
    EXPECT_NEAR(f[9] - f[4], f[4] - f[8], 1e-9);
    std::string pars = ReadFile(tmp.path() / "pars.csv");
    // The columns as before, the profile limits after them.
    EXPECT_EQ(pars.rfind("parameter,estimate,std_error,t,p,lower,upper,status,profile_lower,profile_upper\r\na,", 0),
              0u)
        << pars;
    // Starts just after the header's "\r\n". The loop splits at commas and not at line ends, so
    // the tenth cell runs on into the next row, and the upper limit must be cut at "\r" before it
    // is converted.
    std::istringstream prow(pars.substr(pars.find("\r\n") + 2));
    std::vector<std::string> cells;
    for (std::string cell; std::getline(prow, cell, ',');) cells.push_back(cell);
    ASSERT_GE(cells.size(), 10u) << pars;
    EXPECT_EQ(cells[7], "converged");
    const auto& profile = r.fits[0].profiles[0];
    // Compared without a tolerance, so the file has to give enough digits for the number to read
    // back as the same double.
    EXPECT_EQ(std::stod(cells[8]), profile.lower.limit);
    EXPECT_EQ(std::stod(cells[9].substr(0, cells[9].find('\r'))), profile.upper.limit);
    EXPECT_LT(std::stod(cells[8]), std::stod(cells[1]));
}

// A CSV file whose folder is not there is a warning in the listing that reads as a sentence; the
// fit is still given.
TEST(Session, CsvFilesThatCannotBeWrittenAreSaid) {
    InTempDir tmp;
    SessionOptions o;
    // The folder "none" is never created in the fresh temporary folder, so neither file can be
    // opened. The exit code must stay 0 all the same.
    SessionResult r = RunSession("VARIABLES x,y\nPARAMETERS a=1,b=0.1,c=0\nFUNCTION y = a*exp(-b*x)+c\n"
                                 "OUTPUT none/vals.csv\nPOUTPUT none/pars.csv\nDATA\n" +
                                     ExpData(30),
                                 o);
    ASSERT_EQ(r.exit_code, 0) << Listing(r);
    // The listing is searched as it stands, not through Has, so each message must run unbroken on
    // a single line up to the last word quoted.
    const std::string listing = Listing(r);
    EXPECT_NE(listing.find("The file none/pars.csv for the parameter table (POUTPUT) could not be"), std::string::npos)
        << listing;
    EXPECT_NE(listing.find("The file none/vals.csv for the values of the cases (OUTPUT) could"), std::string::npos)
        << listing;
}

// Cases with a missing value are set aside, not copied: messages still name their case and line,
// and OUTPUT still gives every case read in its place.
TEST(Session, CasesSetAsideKeepTheirNumbersAndLines) {
    InTempDir tmp;
    SessionOptions o;
    SessionResult r = RunSession("VARIABLES x,y\nPARAMETERS a=5,b=1\nFUNCTION y = b*sqrt(x-a)\nOUTPUT v.csv\nDATA\n"
                                 "6,1\n,3\n7,1.4\n\n8,\n2,9\n9,2\n10,2.2\n11,2.5\n",
                                 o);
    ASSERT_EQ(r.exit_code, 0) << Listing(r);
    EXPECT_TRUE(Has(r, "not finite at the start values: in case 5 (line 11)")) << Listing(r);
    std::istringstream in(ReadFile(tmp.path() / "v.csv"));
    std::string line;
    std::getline(in, line);
    std::vector<std::string> starts;
    // Keeps each row up to one character past its third comma, which is the used flag. In
    // "4,8,,0,..." the third comma is at position 4, so six characters remain: "4,8,,0".
    while (std::getline(in, line))
        starts.push_back(line.substr(0, line.find(",", line.find(",", line.find(",") + 1) + 1) + 2));
    // The rows lacking a value, cases 2 and 4, stay in their places with the flag 0. Case 5 has
    // the flag 1, since failing at the start values does not leave a case out.
    EXPECT_EQ(starts, (std::vector<std::string>{"1,6,1,1", "2,,3,0", "3,7,1.4,1", "4,8,,0", "5,2,9,1", "6,9,2,1",
                                                "7,10,2.2,1", "8,11,2.5,1"}));
}

// From kDensePoints cases on, the plots bin the cases from the columns.
TEST(Session, ManyCasesArePlottedFromBins) {
    InTempDir tmp;
    SessionOptions o;
    SessionResult r = RunSession("VARIABLES x,y\nPARAMETERS a=1,b=0.1,c=0\nFUNCTION y = a*exp(-b*x)+c\n"
                                 "PLOT GRID RESIDUAL PRINT\nRPLOT PRINT\nNPLOT PRINT\nWIDTH 2\nPRESOLUTION 72\nDATA\n" +
                                     ExpData(static_cast<int>(plot::kDensePoints) + 5),
                                 o);
    ASSERT_EQ(r.exit_code, 0) << Listing(r);
    // PRINT is given on PLOT, RPLOT and NPLOT, and each of them yields one image.
    EXPECT_EQ(r.files.size(), 3u);
    for (const char* title : {"Data and fitted curve", "Residuals against predicted values", "Normal probability plot"})
        EXPECT_TRUE(Has(r, title)) << title;
    EXPECT_TRUE(Has(r, "2-9 or # (10 or more): cases in one cell")) << Listing(r);
}

TEST(Session, PrintWritesImagesOfTheAskedSize) {
    InTempDir tmp;
    SessionOptions o;
    // The images take their names from this one without its extension, followed by the fitted
    // variable and the kind of plot.
    o.command_name = "KELDAR.VRX";
    SessionResult r = RunSession("VARIABLES x,y\nPARAMETERS a=1,b=0.1,c=0\nFUNCTION y = a*exp(-b*x)+c\n"
                                 "PLOT GRID PRINT NOPAUSE\nRPLOT PRINT\nPRESOLUTION 150\nWIDTH 2\nDATA\n" +
                                     ExpData(30),
                                 o);
    ASSERT_EQ(r.exit_code, 0);
    for (const char* name : {"KELDAR-y-PLOT.png", "KELDAR-y-RPLOT.png"}) {
        std::string png = ReadFile(tmp.path() / name);
        // A PNG begins with an 8-byte signature, then 4 bytes of length and 4 of type for its
        // first chunk, which puts the width at byte 16 and the height at byte 20. More than 24
        // bytes must be there before those are read.
        ASSERT_GT(png.size(), 24u) << name;
        // Byte 0 of the signature is not a letter, so the comparison starts at byte 1.
        EXPECT_EQ(png.substr(1, 3), "PNG");
        // PNG stores numbers with the highest byte first: 0, 0, 1, 44 is 256 + 44 = 300. The casts
        // matter where char is signed, since a byte of 128 or more would otherwise turn negative
        // and spoil the higher bits.
        auto be32 = [&](std::size_t at) {
            return (static_cast<unsigned char>(png[at]) << 24) | (static_cast<unsigned char>(png[at + 1]) << 16) |
                   (static_cast<unsigned char>(png[at + 2]) << 8) | static_cast<unsigned char>(png[at + 3]);
        };
        EXPECT_EQ(be32(16), 300);  // 2 inches at 150 dots per inch
        // The height is three quarters of the width: 300 * 3 / 4 = 225.
        EXPECT_EQ(be32(20), 225);
        EXPECT_TRUE(Has(r, std::string("Image written to ") + name));
    }
}

// A task that throws (out of memory, say) fails the whole Run in the caller's thread, once every
// task has ended, and leaves the pool fit for the next Run.
TEST(ThreadPool, ATaskThatThrowsFailsTheRunInTheCaller) {
    solve::ThreadPool pool(4);
    // Atomic because tasks on several threads raise it at the same time.
    std::atomic<int> ran{0};
    EXPECT_THROW(pool.Run(64,
                          [&](std::size_t i) {
                              // Counted before the throw, so task 17 is included. The total
                              // reaches 64 only if the tasks after it still ran.
                              ++ran;
                              if (i == 17) throw std::bad_alloc();
                          }),
                 std::bad_alloc);
    EXPECT_EQ(ran.load(), 64);
    ran = 0;
    // Uses the same pool again; a worker lost to the exception or an error left over from the
    // first Run would show here.
    pool.Run(8, [&](std::size_t) { ++ran; });
    EXPECT_EQ(ran.load(), 8);
}
TEST(Problem, ResultsDoNotDependOnTheNumberOfThreads) {
    // Enough cases for many chunks; the chunks are combined in a fixed order.
    const std::size_t n = 70000;
    std::vector<double> x(n), y(n);
    for (std::size_t i = 0; i < n; ++i) {
        x[i] = 0.001 * static_cast<double>(i);
        y[i] = 2 * std::exp(-0.3 * x[i]) + 0.1 * std::sin(static_cast<double>(i));
    }
    solve::CompiledModel model;
    // Maps the names in the formula to places: x is data column 0, and a and b are entries 0 and 1
    // of theta. A name it does not know gets a default Symbol.
    auto resolve = [](std::string_view name) {
        if (name == "x") return expr::Symbol{expr::Symbol::Kind::Variable, 0, 0};
        if (name == "a") return expr::Symbol{expr::Symbol::Kind::Parameter, 0, 0};
        if (name == "b") return expr::Symbol{expr::Symbol::Kind::Parameter, 1, 0};
        return expr::Symbol{};
    };
    ASSERT_TRUE(solve::BuildModel("a*exp(-b*x)", resolve, 2, 1, &model).ok);
    solve::ThreadPool one(1), many(4);
    // Both problems share the model and the data and differ only in the pool, one thread against
    // four.
    solve::Problem p1(model, {x.data()}, y.data(), n, &one), p4(model, {x.data()}, y.data(), n, &many);
    const double theta[] = {1.5, 0.2};
    Eigen::MatrixXd r1, r4;
    double s1, s4;
    ASSERT_TRUE(p1.Linearize(theta, &r1, &s1));
    ASSERT_TRUE(p4.Linearize(theta, &r4, &s4));
    // Exact equality is intended. Floating-point addition depends on its order, so chunks added up
    // as the threads happen to finish would differ in the last bits.
    EXPECT_EQ(s1, s4);
    EXPECT_TRUE(r1 == r4);
    EXPECT_EQ(p1.Ssr(theta), p4.Ssr(theta));
    // R'R of [J r] is [J r]'[J r].
    Eigen::VectorXd f(static_cast<Eigen::Index>(n));
    // Eigen stores matrices by column, so Evaluate receives room for the n derivatives by a,
    // followed by the n derivatives by b.
    Eigen::MatrixXd jac(static_cast<Eigen::Index>(n), 2);
    p1.Evaluate(theta, f.data(), jac.data());
    Eigen::MatrixXd a(static_cast<Eigen::Index>(n), 3);
    // The third column is predicted minus observed, the opposite sign to the residual in the CSV
    // file. Turning it round would change the sign of the products of J with r, and the comparison
    // would fail.
    a << jac, f - Eigen::Map<Eigen::VectorXd>(y.data(), static_cast<Eigen::Index>(n));
    // Comparing R'R instead of R leaves the signs of R's rows out of the matter, since flipping a
    // whole row does not change the product.
    Eigen::MatrixXd gram = a.transpose() * a, rr = r1.transpose() * r1;
    EXPECT_LT((gram - rr).norm(), 1e-9 * gram.norm());
    // The fitted values the plots take from the sum of squares are Evaluate's to the bit, and the
    // sum is the one Ssr gives.
    Eigen::VectorXd kept(static_cast<Eigen::Index>(n)), values(static_cast<Eigen::Index>(n));
    // The pooled problem fills kept while it sums, and its sum is held against the one from the
    // single-threaded problem, so this also crosses the two thread counts.
    EXPECT_EQ(p4.FittedSsr(theta, kept.data()), p1.Ssr(theta));
    // A null Jacobian pointer asks for the function values alone.
    p4.Evaluate(theta, values.data(), nullptr);
    EXPECT_TRUE(kept == values);
}

// A trial's pass gives what separate passes give, bit for bit: the sum of squares of Ssr, the R
// of Linearize and the curvature of ResidualCurvature over the residuals (one chunk and many).
TEST(Problem, OnePassGivesWhatSeparatePassesGive) {
    auto resolve = [](std::string_view name) {
        if (name == "x") return expr::Symbol{expr::Symbol::Kind::Variable, 0, 0};
        if (name == "a") return expr::Symbol{expr::Symbol::Kind::Parameter, 0, 0};
        if (name == "b") return expr::Symbol{expr::Symbol::Kind::Parameter, 1, 0};
        if (name == "c") return expr::Symbol{expr::Symbol::Kind::Parameter, 2, 0};
        return expr::Symbol{};
    };
    solve::CompiledModel model;
    ASSERT_TRUE(solve::BuildModel("a*exp(-b*x)+c*x^2", resolve, 3, 1, &model).ok);
    for (std::size_t n : {std::size_t{300}, std::size_t{50000}}) {
        std::vector<double> x(n), y(n), r(n);
        for (std::size_t i = 0; i < n; ++i) {
            x[i] = 0.0003 * static_cast<double>(i);
            y[i] = 2 * std::exp(-0.3 * x[i]) + 0.01 * x[i] * x[i] + 0.1 * std::sin(static_cast<double>(i));
        }
        solve::Problem p(model, {x.data()}, y.data(), n);
        const double theta[] = {1.7, 0.25, 0.02};
        Eigen::MatrixXd r_sep, r_one, s_sep, s_one;
        double ssr_sep;
        bool linearized = false, curvature_ok = false;
        // One call yields the sum of squares, R and the curvature, with a flag each for the last
        // two. Both flags must be true before the matrices are compared.
        const double ssr_one = p.SsrAndLinearize(theta, &r_one, &linearized, &s_one, &curvature_ok);
        ASSERT_TRUE(linearized && curvature_ok);
        ASSERT_TRUE(p.Linearize(theta, &r_sep, &ssr_sep));
        // This call also fills r with the residuals that ResidualCurvature reads below, so it has
        // to come first.
        EXPECT_EQ(ssr_one, p.Ssr(theta, r.data())) << n;
        EXPECT_EQ(ssr_one, ssr_sep) << n;
        EXPECT_TRUE(r_one == r_sep) << n;
        ASSERT_TRUE(p.ResidualCurvature(theta, r.data(), &s_sep));
        EXPECT_TRUE(s_one == s_sep) << n;
        // Null in place of the residuals must lead to the same curvature. The result overwrites
        // s_one, so the comparison with the single pass has to be finished by now.
        ASSERT_TRUE(p.ResidualCurvature(theta, nullptr, &s_one));
        EXPECT_TRUE(s_one == s_sep) << n;
    }
}

// The Householder loops of large data give Eigen's R to rounding, a zero column and fewer rows
// than columns included, and leave zeros below R's diagonal.
TEST(Householder, TriangularizeGivesEigensR) {
    struct Shape {
        std::size_t rows, cols;
        bool zero_column;
    };
    // The fixed seed gives the same matrices on each run, so a failure can be repeated.
    std::mt19937 gen(3);
    std::normal_distribution<double> normal;
    // 2 x 4 has fewer rows than columns and 4 x 4 is square; the shapes with 516 and 700 rows
    // exercise long columns, once with a column of zeros.
    for (const Shape& shape : {Shape{2, 4, false}, Shape{4, 4, false}, Shape{9, 3, false}, Shape{516, 4, false},
                               Shape{516, 4, true}, Shape{700, 6, false}}) {
        const Eigen::Index rows = static_cast<Eigen::Index>(shape.rows), cols = static_cast<Eigen::Index>(shape.cols);
        // Column j is scaled by j + 1, so the columns differ in size. With zero_column set, column
        // 1 is all zeros and offers nothing to reflect.
        Eigen::MatrixXd a(rows, cols);
        for (Eigen::Index j = 0; j < cols; ++j)
            for (Eigen::Index i = 0; i < rows; ++i)
                a(i, j) = shape.zero_column && j == 1 ? 0.0 : normal(gen) * static_cast<double>(j + 1);
        // Triangularize works in place, so it gets a copy and Eigen factors the untouched matrix.
        Eigen::MatrixXd mine = a;
        solve::Triangularize(mine.data(), shape.rows, shape.rows, shape.cols);
        Eigen::HouseholderQR<Eigen::MatrixXd> qr(a);
        // R has as many rows as the smaller dimension: 2 for the 2 x 4 matrix, 3 for the 9 x 3
        // one.
        const Eigen::Index k = std::min(rows, cols);
        // Eigen keeps its Householder vectors below the diagonal of matrixQR; the triangular view
        // replaces them with zeros.
        Eigen::MatrixXd theirs = qr.matrixQR().topRows(k).triangularView<Eigen::Upper>();
        Eigen::MatrixXd r = mine.topRows(k);
        // The entries are compared directly, so the signs of R's rows must follow Eigen's choice
        // as well.
        EXPECT_LT((r - theirs).norm(), 1e-13 * theirs.norm()) << shape.rows << " x " << shape.cols;
        // A tolerance of 0 demands true zeros below the diagonal, not merely small leftovers.
        EXPECT_TRUE(r.isUpperTriangular(0.0)) << shape.rows << " x " << shape.cols;
    }
}

TEST(Problem, DerivativeCheckCatchesAWrongDerivative) {
    auto resolve = [](std::string_view name) {
        if (name == "x") return expr::Symbol{expr::Symbol::Kind::Variable, 0, 0};
        if (name == "a") return expr::Symbol{expr::Symbol::Kind::Parameter, 0, 0};
        if (name == "b") return expr::Symbol{expr::Symbol::Kind::Parameter, 1, 0};
        return expr::Symbol{};
    };
    solve::CompiledModel model;
    ASSERT_TRUE(solve::BuildModel("a*exp(-b*x)", resolve, 2, 1, &model).ok);
    std::vector<double> x{0, 0.5, 1, 1.5, 2}, y{1, 0.8, 0.6, 0.5, 0.4};
    const Eigen::Vector2d theta(1.2, 0.4);
    {
        // The unchanged model has to pass first; otherwise the mismatch found later would not
        // prove that the changed sign was noticed.
        solve::Problem p(model, {x.data()}, y.data(), x.size());
        solve::DerivativeCheck ok = solve::CheckDerivatives(p, theta);
        EXPECT_TRUE(ok.done);
        EXPECT_TRUE(ok.mismatched.empty());
    }
    // d/db with the sign lost, as a faulty rule would give it.
    model.derivatives[1] = model.pool.Neg(model.derivatives[1]);
    // The full program returns the function and then the derivatives in the order of the
    // parameters. It is built again from the changed node, so that the wrong sign reaches the
    // evaluation.
    std::vector<expr::NodeId> outputs{model.function, model.derivatives[0], model.derivatives[1]};
    model.full_program = expr::Program(model.pool, outputs, 2);
    solve::Problem p(model, {x.data()}, y.data(), x.size());
    solve::DerivativeCheck bad = solve::CheckDerivatives(p, theta);
    // Exactly parameter 1 must be named; the derivative by a is untouched and must not be blamed.
    ASSERT_EQ(bad.mismatched, std::vector<int>{1});
    EXPECT_GT(bad.worst[1], 0.5);
}

}  // namespace
}  // namespace curvax::app
