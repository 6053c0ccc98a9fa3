// The sections of the listing, each written from the command file and what the run found:
// the run's header, the command file and its diagnostics, the overview of the run, and for
// each fit its summary, the parameter table, the covariance and correlation matrices, the
// warnings, the iteration history and the plotted values; the summary of a SWEEP at the end.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "command/command_file.h"
#include "listing/listing.h"
#include "listing/report.h"

namespace curvax::listing {

// The title line: TITLE, else the model, else "(no title)".
std::string RunTitle(const command::CommandFile& cf);

void RunHeader(Listing& out, const command::CommandFile& cf, const std::string& command_name);
void CommandEcho(Listing& out, const command::CommandFile& cf);
void CommandDiagnostics(Listing& out, const command::CommandFile& cf);
void RunOverview(Listing& out, const command::CommandFile& cf, std::size_t cases_read, std::size_t cases_used);

// "The fit", or "Fit 2 of 3: c = 0.5" in a SWEEP, with its rule.
void FitHeading(Listing& out, const FitReport& rep, std::size_t index, std::size_t count);
// Notes, status, goodness of fit, the parameter table, the matrices (COVARIANCE) and warnings.
void FitSummary(Listing& out, const command::CommandFile& cf, const FitReport& rep);
void ParameterTable(Listing& out, const command::CommandFile& cf, const FitReport& rep);
void Matrices(Listing& out, const command::CommandFile& cf, const stats::FitStatistics& st);
void FitWarnings(Listing& out, const command::CommandFile& cf, const FitReport& rep);

void IterationHistory(Listing& out, const command::CommandFile& cf, const FitReport& rep);
// The cases of a plot: case numbers, x, observed, predicted and residual.
void PlottedValues(Listing& out, const command::CommandFile& cf, const std::string& x_name,
                   const std::vector<std::size_t>& case_index, const std::vector<double>& x,
                   const std::vector<double>& y, const std::vector<double>& fitted, const std::vector<double>& resid);

void SweepSummary(Listing& out, const command::CommandFile& cf, const std::vector<FitReport>& fits);

}  // namespace curvax::listing
