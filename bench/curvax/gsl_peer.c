/* The GSL peer for bench/curvax/run.sh: gsl_multifit_nlinear with its default parameters
 * (trust region Levenberg-Marquardt, finite-difference Jacobian), driver tolerances as in the
 * GSL manual's example (xtol = gtol = 1e-8, ftol = 0), at most 200 iterations.
 *   curvax_gsl_peer exp FILE   fits y = a*exp(-b*x)+c from (1, 0.1, 0) to the x,y lines of FILE
 *   curvax_gsl_peer nist DIR   fits the 54 NIST problems (both start vectors)
 * Prints the best of seven timings, in seconds, of the fitting alone. */
#include <gsl/gsl_blas.h>
#include <gsl/gsl_multifit_nlinear.h>
#include <gsl/gsl_vector.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

/* x points at the predictors of one case, b at the parameters, counted from 0 where the NIST files
   count from b1. */
typedef double (*Model)(const double* x, const double* b);

/* One data set with its model, handed to GSL as the untyped params pointer and cast back in
   Residuals. x is stored case by case: with nx = 2, case 3 (from 0) has its values at x[6] and
   x[7]. */
typedef struct {
    size_t n;
    int np;
    int nx;
    double* y;
    double* x; /* n * nx */
    Model model;
} Data;

/* The monotonic clock is not set back or forward when the system time is changed, so differences
   are true durations. */
static double Now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + 1e-9 * (double)t.tv_nsec;
}

/* GSL's callback for the residual vector, model minus observation. The parameters are first copied
   into a plain array because the models index b directly, while a gsl_vector may have a stride. */
static int Residuals(const gsl_vector* b, void* params, gsl_vector* f) {
    Data* d = (Data*)params;
    /* Bounds np at 16, the same as the rows of Problem.start. Enso uses the most, nine. */
    double beta[16];
    for (int k = 0; k < d->np; ++k) beta[k] = gsl_vector_get(b, (size_t)k);
    for (size_t i = 0; i < d->n; ++i) gsl_vector_set(f, i, d->model(d->x + i * (size_t)d->nx, beta) - d->y[i]);
    return GSL_SUCCESS;
}

/* One complete fit. The workspace is allocated and freed in each call, so the timings include
   that. start is only viewed, never written, and can serve every repetition. */
static int Fit(Data* d, const double* start, double* ssr) {
    gsl_multifit_nlinear_parameters params = gsl_multifit_nlinear_default_parameters();
    gsl_multifit_nlinear_workspace* w = gsl_multifit_nlinear_alloc(gsl_multifit_nlinear_trust, &params, d->n,
                                                                   (size_t)d->np);
    gsl_multifit_nlinear_fdf fdf;
    /* Clears the fields that are not set below. */
    memset(&fdf, 0, sizeof fdf);
    fdf.f = Residuals;
    /* A null df makes GSL approximate the Jacobian by finite differences, which costs further
       calls of Residuals. */
    fdf.df = NULL;
    fdf.fvv = NULL;
    fdf.n = d->n;
    fdf.p = (size_t)d->np;
    fdf.params = d;
    gsl_vector_const_view x0 = gsl_vector_const_view_array(start, (size_t)d->np);
    gsl_multifit_nlinear_init(&x0.vector, &fdf, w);
    int info = 0;
    int status = gsl_multifit_nlinear_driver(200, 1e-8, 1e-8, 0.0, NULL, NULL, &info, w);
    /* The residual vector belongs to the workspace, so the sum of squares must be taken before the
       workspace is freed. */
    gsl_vector* f = gsl_multifit_nlinear_residual(w);
    /* The dot product of the residuals with themselves: 1 and -2 give 5. */
    gsl_blas_ddot(f, f, ssr);
    gsl_multifit_nlinear_free(w);
    return status;
}

/* ---- y = a*exp(-b*x)+c ---- */

static double Exponential(const double* x, const double* b) { return b[0] * exp(-b[1] * x[0]) + b[2]; }

static int RunExponential(const char* path) {
    FILE* in = fopen(path, "r");
    if (!in) return 1;
    size_t cap = 1 << 20, n = 0;
    double* x = malloc(cap * sizeof(double));
    double* y = malloc(cap * sizeof(double));
    double a, c;
    /* Reading ends at the first text that is not a number pair, or at the end of the file. */
    while (fscanf(in, "%lf,%lf", &a, &c) == 2) {
        if (n == cap) {
            /* Doubling keeps reallocations few: 3 million cases need two, from 1048576 to 2097152
               to 4194304. */
            cap *= 2;
            x = realloc(x, cap * sizeof(double));
            y = realloc(y, cap * sizeof(double));
        }
        x[n] = a;
        y[n] = c;
        ++n;
    }
    fclose(in);
    /* Positional, in the order of Data's fields: y comes before x, and swapping them would compile
       without complaint. */
    Data d = {n, 3, 1, y, x, Exponential};
    const double start[3] = {1, 0.1, 0};
    double best = 1e300, ssr = 0;
    /* GSL's default handler aborts the program on an error. With it off, errors come back as
       status codes and the run goes on. */
    gsl_set_error_handler_off();
    for (int rep = 0; rep < 7; ++rep) {
        double t0 = Now();
        Fit(&d, start, &ssr);
        double t = Now() - t0;
        if (t < best) best = t;
    }
    fprintf(stderr, "gsl: ssr=%.10g over %zu cases\n", ssr, n);
    printf("%.6f\n", best);
    return 0;
}

/* ---- the NIST models ---- */

#define X x[0]
static double Bennett5(const double* x, const double* b) { return b[0] * pow(b[1] + X, -1 / b[2]); }
static double BoxBOD(const double* x, const double* b) { return b[0] * (1 - exp(-b[1] * X)); }
static double Chwirut(const double* x, const double* b) { return exp(-b[0] * X) / (b[1] + b[2] * X); }
static double DanWood(const double* x, const double* b) { return b[0] * pow(X, b[1]); }
/* A yearly cycle of fixed period 12 plus two cycles whose periods b[3] and b[6] are fitted too.
   Each period stands before its own cosine and sine factors, so b[3] goes with b[4] and b[5]. */
static double Enso(const double* x, const double* b) {
    double t = 2 * M_PI * X;
    return b[0] + b[1] * cos(t / 12) + b[2] * sin(t / 12) + b[4] * cos(t / b[3]) + b[5] * sin(t / b[3]) +
           b[7] * cos(t / b[6]) + b[8] * sin(t / b[6]);
}
static double Eckerle4(const double* x, const double* b) {
    double u = (X - b[2]) / b[1];
    return (b[0] / b[1]) * exp(-0.5 * u * u);
}
/* A decaying exponential plus two peaks centred at b[3] and b[6]. The widths b[4] and b[7] enter
   squared, so their sign has no effect. */
static double Gauss(const double* x, const double* b) {
    double u = X - b[3], v = X - b[6];
    return b[0] * exp(-b[1] * X) + b[2] * exp(-u * u / (b[4] * b[4])) + b[5] * exp(-v * v / (b[7] * b[7]));
}
/* The constant 1 in the denominator fixes the scale; otherwise a common factor in numerator and
   denominator would leave the parameters undetermined. Hahn1 and Thurber share this form. */
static double Rational3(const double* x, const double* b) {
    return (b[0] + b[1] * X + b[2] * X * X + b[3] * X * X * X) / (1 + b[4] * X + b[5] * X * X + b[6] * X * X * X);
}
static double Kirby2(const double* x, const double* b) {
    return (b[0] + b[1] * X + b[2] * X * X) / (1 + b[3] * X + b[4] * X * X);
}
/* The three terms are interchangeable: swapping whole amplitude and rate pairs gives the same
   curve. */
static double Lanczos(const double* x, const double* b) {
    return b[0] * exp(-b[1] * X) + b[2] * exp(-b[3] * X) + b[4] * exp(-b[5] * X);
}
static double MGH09(const double* x, const double* b) { return b[0] * (X * X + X * b[1]) / (X * X + X * b[2] + b[3]); }
static double MGH10(const double* x, const double* b) { return b[0] * exp(b[1] / (X + b[2])); }
static double MGH17(const double* x, const double* b) { return b[0] + b[1] * exp(-X * b[3]) + b[2] * exp(-X * b[4]); }
static double Misra1a(const double* x, const double* b) { return b[0] * (1 - exp(-b[1] * X)); }
static double Misra1b(const double* x, const double* b) { return b[0] * (1 - pow(1 + b[1] * X / 2, -2)); }
static double Misra1c(const double* x, const double* b) { return b[0] * (1 - pow(1 + 2 * b[1] * X, -0.5)); }
/* Equal to b[0]*u / (1 + u) with u = b[1]*X, so u = 1 gives half of b[0]. */
static double Misra1d(const double* x, const double* b) { return b[0] * b[1] * X * pow(1 + b[1] * X, -1); }
/* The one model with two predictors. It describes the logarithm of the response, which Load takes
   when it stores y. */
static double Nelson(const double* x, const double* b) { return b[0] - b[1] * x[0] * exp(-b[2] * x[1]); }
static double Rat42(const double* x, const double* b) { return b[0] / (1 + exp(b[1] - b[2] * X)); }
/* With b[3] = 1 this is Rat42. */
static double Rat43(const double* x, const double* b) { return b[0] / pow(1 + exp(b[1] - b[2] * X), 1 / b[3]); }
static double Roszman1(const double* x, const double* b) { return b[0] - b[1] * X - atan(b[2] / (X - b[3])) / M_PI; }
#undef X

/* The name is also the data file's stem, so its case matters where file names are case-sensitive.
   RunNist has room for 32 entries. */
static const struct {
    const char* name;
    Model model;
} kProblems[] = {
    {"Misra1a", Misra1a},   {"Chwirut2", Chwirut},  {"Chwirut1", Chwirut},  {"Lanczos3", Lanczos},
    {"Gauss1", Gauss},      {"Gauss2", Gauss},      {"DanWood", DanWood},   {"Misra1b", Misra1b},
    {"Kirby2", Kirby2},     {"Hahn1", Rational3},   {"Nelson", Nelson},     {"MGH17", MGH17},
    {"Lanczos1", Lanczos},  {"Lanczos2", Lanczos},  {"Gauss3", Gauss},      {"Misra1c", Misra1c},
    {"Misra1d", Misra1d},   {"Roszman1", Roszman1}, {"ENSO", Enso},         {"MGH09", MGH09},
    {"Thurber", Rational3}, {"BoxBOD", BoxBOD},     {"Rat42", Rat42},       {"MGH10", MGH10},
    {"Eckerle4", Eckerle4}, {"Rat43", Rat43},       {"Bennett5", Bennett5},
};

typedef struct {
    Data data;
    /* One row per start vector, in the parameter order of the file. */
    double start[2][16];
} Problem;

/* Reads parameters and data from one NIST file. Returns 0 on success, nonzero if the file can't be
   opened or yields no parameters or no cases. */
static int Load(const char* dir, int which, Problem* p) {
    char path[4096];
    snprintf(path, sizeof path, "%s/%s.dat", dir, kProblems[which].name);
    FILE* in = fopen(path, "r");
    if (!in) return 1;
    char line[1024];
    int lineno = 0, np = 0, nx = strcmp(kProblems[which].name, "Nelson") == 0 ? 2 : 1;
    size_t n = 0, cap = 256;
    p->data.y = malloc(cap * sizeof(double));
    p->data.x = malloc(cap * (size_t)nx * sizeof(double));
    while (fgets(line, sizeof line, in)) {
        ++lineno;
        char name[16];
        double s1, s2;
        if (lineno < 61) {
            /* A line such as "b1 = 500 250 ..." gives 500 to the first start and 250 to the
               second; what follows is ignored. The digits only help to recognise the line, and the
               index comes from the order of the lines. */
            if (sscanf(line, " b%15[0-9] = %lf %lf", name, &s1, &s2) == 3) {
                p->start[0][np] = s1;
                p->start[1][np] = s2;
                ++np;
            }
            continue;
        }
        double v[3];
        int got = sscanf(line, "%lf %lf %lf", &v[0], &v[1], &v[2]);
        /* The response stands first, then the predictors. Lines with fewer numbers, such as blank
           ones, are skipped. */
        if (got < 1 + nx) continue;
        if (n == cap) {
            cap *= 2;
            p->data.y = realloc(p->data.y, cap * sizeof(double));
            p->data.x = realloc(p->data.x, cap * (size_t)nx * sizeof(double));
        }
        /* nx is 2 only for Nelson, whose model predicts log(y). */
        p->data.y[n] = nx == 2 ? log(v[0]) : v[0];
        for (int k = 0; k < nx; ++k) p->data.x[n * (size_t)nx + (size_t)k] = v[1 + k];
        ++n;
    }
    fclose(in);
    p->data.n = n;
    p->data.np = np;
    p->data.nx = nx;
    p->data.model = kProblems[which].model;
    return n == 0 || np == 0;
}

/* Loads every problem before the clock starts, then times 27 problems with two starts, 54 fits, as
   one figure. */
static int RunNist(const char* dir) {
    const int count = (int)(sizeof kProblems / sizeof kProblems[0]);
    Problem problems[32];
    for (int i = 0; i < count; ++i)
        if (Load(dir, i, &problems[i])) {
            fprintf(stderr, "cannot read %s\n", kProblems[i].name);
            return 1;
        }
    gsl_set_error_handler_off();
    double best = 1e300;
    for (int rep = 0; rep < 7; ++rep) {
        double t0 = Now();
        for (int i = 0; i < count; ++i)
            for (int s = 0; s < 2; ++s) {
                double ssr;
                Fit(&problems[i].data, problems[i].start[s], &ssr);
            }
        double t = Now() - t0;
        if (t < best) best = t;
    }
    printf("%.6f\n", best);
    return 0;
}

int main(int argc, char** argv) {
    if (argc == 3 && strcmp(argv[1], "exp") == 0) return RunExponential(argv[2]);
    if (argc == 3 && strcmp(argv[1], "nist") == 0) return RunNist(argv[2]);
    fprintf(stderr, "usage: curvax_gsl_peer exp FILE | nist DIR\n");
    return 2;
}
