# The R peers for bench/curvax/run.sh: minpack.lm's nlsLM (and base nls) with their defaults,
# y = a*exp(-b*x)+c from (1, 0.1, 0) to the x,y lines of the file; prints the best of three
# elapsed times, in seconds, of the fit alone: "nlsLM SECONDS" and "nls SECONDS".
suppressMessages(library(minpack.lm))
args <- commandArgs(trailingOnly = TRUE)
d <- read.csv(args[1], header = FALSE, col.names = c("x", "y"))
best <- function(f) min(sapply(1:3, function(i) system.time(f())[["elapsed"]]))
t_lm <- best(function() nlsLM(y ~ a * exp(-b * x) + c, data = d, start = list(a = 1, b = 0.1, c = 0)))
t_nls <- tryCatch(best(function() nls(y ~ a * exp(-b * x) + c, data = d, start = list(a = 1, b = 0.1, c = 0))),
                  error = function(e) NA)
cat(sprintf("nlsLM %.6f\nnls %.6f\n", t_lm, t_nls))
