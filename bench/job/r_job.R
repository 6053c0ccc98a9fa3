# The R peer of the whole job (bench/job/run.sh): data.table's fread of the file (header X,Y) on
# every core, minpack.lm's nlsLM of y = a*exp(-b*x)+c from (1, 0.1, 0) and its summary (the
# standard errors). Prints the seconds of the read and of the fit with its summary.
suppressMessages({ library(data.table); library(minpack.lm) })
setDTthreads(0)
args <- commandArgs(trailingOnly = TRUE)
t_read <- system.time(d <- fread(args[1], showProgress = FALSE))[["elapsed"]]
t_fit <- system.time({
    fit <- nlsLM(Y ~ a * exp(-b * X) + c, data = d, start = list(a = 1, b = 0.1, c = 0))
    s <- summary(fit)$coefficients[, "Std. Error"]
})[["elapsed"]]
write(sprintf("R: %s se %s", paste(coef(fit), collapse = " "), paste(s, collapse = " ")), stderr())
cat(sprintf("%.6f %.6f\n", t_read, t_fit))
