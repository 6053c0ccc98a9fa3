# Writes the haven fixtures and, for every fixture here (pspp's too), the values R reads from it:
# NAME.expected.csv, missing values (system, user-missing, tagged) empty, dates as the number the
# file holds (SPSS: seconds since 1582-10-14; Stata and SAS: days since 1960-01-01).
library(haven)
d <- data.frame(
  DoseLevelMg = c(0.5, 1, 2.25, 4, NA),
  Response = c(10.5, 12.25, 99, 20, 30),
  when = as.Date(c("2020-01-01", "2021-03-15", NA, "1999-12-31", "1960-01-02")),
  label = c("a", "bb", "", "dddddddddd", "e"),
  grp = c(1, 2, 1, 2, 3)
)
d$Response <- labelled_spss(d$Response, labels = c(none = 99), na_values = 99)
d$grp <- labelled(d$grp, labels = c(one = 1, two = 2))
attr(d$DoseLevelMg, "label") <- "Dose level in mg"
write_sav(d, "haven.sav")
dd <- d
dd$Response <- c(10.5, 12.25, tagged_na("a"), 20, tagged_na("z"))
write_dta(dd, "haven.dta", version = 14)
dx <- d
names(dx) <- c("DOSELEV", "RESPONSE", "WHEN", "LABEL", "GRP")
dx$RESPONSE <- as.numeric(dx$RESPONSE)
write_xpt(dx, "haven.xpt", version = 5)

raw <- function(x, epoch) {
  if (inherits(x, "Date")) return(as.numeric(x) - as.numeric(as.Date(epoch)))
  as.numeric(x)
}
expect <- function(file, reader, epoch, seconds) {
  t <- reader(file)
  out <- lapply(t, function(x) {
    if (is.character(x)) return(x)
    x <- zap_missing(x)
    v <- raw(zap_labels(x), epoch)
    if (inherits(x, "Date") && seconds) v <- v * 86400
    v
  })
  write.csv(as.data.frame(out, check.names = FALSE), paste0(file, ".expected.csv"), row.names = FALSE, na = "")
}
expect("haven.sav", function(f) read_sav(f, user_na = FALSE), "1582-10-14", TRUE)
expect("haven.dta", read_dta, "1960-01-01", FALSE)
expect("haven.xpt", read_xpt, "1960-01-01", FALSE)
expect("pspp.sav", function(f) read_sav(f, user_na = FALSE), "1582-10-14", TRUE)
expect("pspp.zsav", function(f) read_sav(f, user_na = FALSE), "1582-10-14", TRUE)
