/*
 * Evaluates a compiled model over the data and reduces the results to what a solver needs: sums of
 * squares, R of [J r], and sums of residuals times second derivatives. The parallel passes share
 * one pattern: uniforms are computed once from theta, the cases are split into chunks, each chunk
 * writes only its own partial result, and the partials are combined in chunk order on the calling
 * thread. That fixed order keeps rounding independent of thread scheduling. The extended-precision
 * residuals are the exception, computed case by case in a plain loop.
 */
#include "solve/problem.h"

#include "command/number.h"
#include "solve/householder.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace curvax::solve {

namespace {

// Per-thread work space that only ever grows, so that an evaluation allocates nothing once warm
// (it matters for small problems, where an evaluation takes microseconds). `slot` tells apart
// buffers needed at the same time.
double* Scratch(int slot, std::size_t size) {
    // The contents are left over from earlier use, so callers must write before they read. A
    // pointer stays valid until the same thread asks for the same slot with a larger size.
    // Uniforms therefore have slot 0 to themselves: the calling thread fills them, and the chunks
    // read them while taking slots 1 and 2 for their own work.
    thread_local std::vector<double> buffers[4];
    std::vector<double>& b = buffers[slot];
    if (b.size() < size) b.resize(size);
    return b.data();
}

}  // namespace

// The model is held by reference and the columns and y by pointer, so all of them must outlive the
// Problem.
Problem::Problem(const CompiledModel& model, std::vector<const double*> columns, const double* y, std::size_t num_cases,
                 ThreadPool* pool)
    : model_(model), columns_(std::move(columns)), y_(y), n_(num_cases), pool_(pool) {
    if (!pool_) pool_ = &SharedThreadPool();
}

// Chunk c covers cases c * kChunk up to the next multiple or n_: 40000 cases give 0-16384,
// 16384-32768 and 32768-40000. With no cases, fn still runs once, on an empty range. Callers read
// their partial results as soon as this returns, so it may return only when every chunk has
// finished.
void Problem::ForChunks(const std::function<void(std::size_t, std::size_t, std::size_t)>& fn) const {
    std::size_t chunks = NumChunks();
    auto run = [&](std::size_t c) {
        std::size_t begin = c * kChunk;
        fn(c, begin, std::min(n_, begin + kChunk));
    };
    if (chunks <= 1)
        run(0);
    else
        pool_->Run(chunks, run);
}

// With `fitted` and r both set, r keeps the model values and the residual exists only in a local;
// otherwise the output is turned into residuals in place. Without r, the values go to a stack
// buffer that each block overwrites.
double Problem::SumOfSquares(const double* theta, double* r, bool fitted, const ChunkVisitor* visit) const {
    ++evaluations_;
    const expr::Program& prog = model_.value_program;
    double* uniforms = Scratch(0, prog.NumUniforms());
    prog.ComputeUniforms(theta, uniforms);
    std::size_t chunks = std::max<std::size_t>(1, NumChunks());
    double one_partial = 0;
    std::vector<double> many_partial(chunks > 1 ? chunks : 0, 0.0);
    double* partial = chunks > 1 ? many_partial.data() : &one_partial;
    ForChunks([&](std::size_t c, std::size_t begin, std::size_t end) {
        double* scratch = Scratch(1, prog.ScratchSize());
        double buffer[kRowsPerQr];
        double sum = 0;
        for (std::size_t b = begin; b < end; b += kRowsPerQr) {
            std::size_t nb = std::min(kRowsPerQr, end - b);
            double* out = r ? r + b : buffer;
            double* outputs[1] = {out};
            prog.Evaluate(columns_.data(), b, nb, uniforms, scratch, outputs);
            // Squares are summed per block, then per chunk, then over chunks. LinearizePass groups
            // its sum the same way, so the two round alike for equal residuals.
            double block = 0;
            if (fitted && r) {
                for (std::size_t i = 0; i < nb; ++i) {
                    const double d = out[i] - y_[b + i];
                    block += d * d;
                }
            } else {
                for (std::size_t i = 0; i < nb; ++i) {
                    out[i] -= y_[b + i];
                    block += out[i] * out[i];
                }
            }
            sum += block;
        }
        partial[c] = sum;
        // The visitor comes after the last block of the chunk, when out[begin..end) is completely
        // written.
        if (visit) (*visit)(c, begin, end);
    });
    double ssr = 0;
    for (std::size_t c = 0; c < chunks; ++c) ssr += partial[c];
    // A NaN sum would compare false with everything, so it is reported as +infinity, like an
    // overflow.
    return std::isfinite(ssr) ? ssr : std::numeric_limits<double>::infinity();
}

// A hit needs theta to be equal in every element, so a point containing NaN is always computed
// again. A hit still counts as an evaluation, which keeps the count the same whether or not the
// pass was saved. The remembered point changes inside a const method without a lock, so one
// Problem is meant to be used by one caller at a time.
double Problem::Ssr(const double* theta) const {
    const std::size_t np = static_cast<std::size_t>(model_.num_params);
    if (last_theta_.size() == np && std::equal(theta, theta + np, last_theta_.begin())) {
        ++evaluations_;
        return last_ssr_;
    }
    const double ssr = Ssr(theta, nullptr);
    last_theta_.assign(theta, theta + np);
    last_ssr_ = ssr;
    return ssr;
}

// A sum of squares cannot be negative, so the initial -1 marks a scale not yet computed. A NaN sum
// is returned but not stored, and the next call sums again.
double Problem::DataScale() const {
    if (data_scale_ >= 0) return data_scale_;
    double s = 0;
    for (std::size_t i = 0; i < n_; ++i) s += y_[i] * y_[i];
    if (!std::isnan(s)) data_scale_ = s;
    return s;
}

// The sum and the linearization are judged separately: where f is finite but a derivative is not,
// the sum is still returned while *linearized is false, and r_aug must then not be used.
// *curvature_ok is false also when no curvature was asked for.
double Problem::SsrAndLinearize(const double* theta, Eigen::MatrixXd* r_aug, bool* linearized,
                                Eigen::MatrixXd* curvature, bool* curvature_ok) const {
    double ssr = 0;
    *linearized = LinearizePass(theta, nullptr, r_aug, &ssr, curvature);
    if (curvature_ok) *curvature_ok = curvature && curvature->allFinite();
    return std::isfinite(ssr) ? ssr : std::numeric_limits<double>::infinity();
}

// Each chunk keeps a work matrix with R in its top m1 rows and the next block of [J r] beneath.
// Triangularizing the two together gives the R of all rows so far, because orthogonal
// transformations leave A'A unchanged. Memory thus depends on the block size and not on the number
// of cases. Curvature sums cover all parameters, so callers pass either `order` or `curvature`,
// not both.
bool Problem::LinearizePass(const double* theta, const std::vector<int>* order, Eigen::MatrixXd* r_aug, double* ssr,
                            Eigen::MatrixXd* curvature) const {
    ++evaluations_;
    const expr::Program& prog = curvature ? model_.newton_program : model_.full_program;
    const int p = order ? static_cast<int>(order->size()) : model_.num_params;
    const Eigen::Index m1 = p + 1;
    const std::size_t pairs = curvature ? model_.second_derivatives.size() : 0;
    double* uniforms = Scratch(0, prog.NumUniforms());
    prog.ComputeUniforms(theta, uniforms);
    std::size_t chunks = std::max<std::size_t>(1, NumChunks());
    std::vector<Eigen::MatrixXd> chunk_r(chunks);
    std::vector<double> partial(chunks, 0.0);
    std::vector<double> partial_s(chunks * pairs, 0.0);
    const bool fold_in_loops = n_ > kChunk;

    ForChunks([&](std::size_t c, std::size_t begin, std::size_t end) {
        double* scratch = Scratch(1, prog.ScratchSize());
        double* second = Scratch(2, pairs * kRowsPerQr);
        // Room for R plus one block: three parameters and 100 cases need 4 + 100 rows, and a full
        // block needs 4 + 512.
        const Eigen::Index max_rows = m1 + static_cast<Eigen::Index>(
                                               std::min(kRowsPerQr, std::max<std::size_t>(end - begin, 1)));
        Eigen::MatrixXd a(max_rows, m1);
        // Derivatives of parameters not in `order` keep a null output, which tells the program
        // that they are not wanted.
        std::vector<double*> outputs(prog.NumOutputs(), nullptr);
        for (std::size_t k = 0; k < pairs; ++k)
            outputs[static_cast<std::size_t>(model_.num_params) + 1 + k] = second + k * kRowsPerQr;
        bool have_r = false;
        double sum = 0;
        for (std::size_t b = begin; b < end; b += kRowsPerQr) {
            const Eigen::Index nb = static_cast<Eigen::Index>(std::min(kRowsPerQr, end - b));
            // The first block starts at row 0, since there is no R yet; later ones start below it.
            // The program writes straight into the column-major matrix: with p = 3, ld = 516 and
            // top = 4, f goes to offset 3 * 516 + 4 = 1552 and the second column to 520.
            const Eigen::Index top = have_r ? m1 : 0;
            const Eigen::Index rows = top + nb;
            double* base = a.data();
            const Eigen::Index ld = a.rows();
            outputs[0] = base + p * ld + top;  // f -> last column, turned into the residual below
            for (int k = 0; k < p; ++k) {
                int param = order ? (*order)[static_cast<std::size_t>(k)] : k;
                outputs[static_cast<std::size_t>(param) + 1] = base + k * ld + top;
            }
            prog.Evaluate(columns_.data(), b, static_cast<std::size_t>(nb), uniforms, scratch, outputs.data());
            double block = 0;
            for (Eigen::Index i = 0; i < nb; ++i) {
                double& ri = a(top + i, p);
                ri -= y_[b + static_cast<std::size_t>(i)];
                block += ri * ri;
            }
            sum += block;
            // The curvature's sums over this block, as ResidualCurvature takes them.
            const double* r = &a(top, p);
            // This has to come before the fold, which overwrites the residuals in column p.
            for (std::size_t k = 0; k < pairs; ++k) {
                const double* d = second + k * kRowsPerQr;
                double s2 = 0;
                for (Eigen::Index i = 0; i < nb; ++i) s2 += r[i] * d[i];
                partial_s[c * pairs + k] += s2;
            }
            // The block folded into R, which stays in the top rows (see kFoldInLoops).
            if (fold_in_loops) {
                Triangularize(a.data(), static_cast<std::size_t>(ld), static_cast<std::size_t>(rows),
                              static_cast<std::size_t>(m1));
            } else {
                Eigen::Ref<Eigen::MatrixXd> view = a.topRows(rows);
                Eigen::HouseholderQR<Eigen::Ref<Eigen::MatrixXd>> qr(view);
                // Eigen leaves its Householder vectors below the diagonal. They must be cleared
                // from the top rows, or the next fold would take them for data.
                for (Eigen::Index j = 0; j < m1; ++j)
                    for (Eigen::Index i = j + 1; i < m1; ++i) a(i, j) = 0.0;
            }
            // A block with fewer rows than columns leaves part of the top square unwritten, and
            // Eigen does not initialize it: with p = 3 and two cases, rows 2 and 3 are set to zero
            // here.
            for (Eigen::Index i = rows; i < m1; ++i) a.row(i).setZero();
            have_r = true;
        }
        chunk_r[c] = a.topRows(m1);
        partial[c] = sum;
    });

    double total = 0;
    for (double s : partial) total += s;
    *ssr = total;
    if (chunks == 1) {
        *r_aug = chunk_r[0];
    } else {
        // The chunks' R factors are stacked and factored once more, which gives an R for all
        // cases: three chunks with p = 3 make a 12 x 4 matrix. Stacking by chunk number, not by
        // time of completion, keeps the rounding reproducible.
        Eigen::MatrixXd stacked(static_cast<Eigen::Index>(chunks) * m1, m1);
        for (std::size_t c = 0; c < chunks; ++c) stacked.middleRows(static_cast<Eigen::Index>(c) * m1, m1) = chunk_r[c];
        Eigen::HouseholderQR<Eigen::MatrixXd> qr(stacked);
        *r_aug = qr.matrixQR().topRows(m1).triangularView<Eigen::Upper>();
    }
    if (curvature) SumCurvature(partial_s, chunks, curvature);
    return std::isfinite(total) && r_aug->allFinite();
}

// k steps through the pairs in the order BuildModel made them, so for p = 3 entry 3 is element
// (1,1). Only the upper triangle is summed; the lower one is its mirror.
void Problem::SumCurvature(const std::vector<double>& partial, std::size_t chunks, Eigen::MatrixXd* s) const {
    const int p = model_.num_params;
    const std::size_t pairs = model_.second_derivatives.size();
    s->setZero(p, p);
    std::size_t k = 0;
    for (int a = 0; a < p; ++a)
        for (int b = a; b < p; ++b, ++k) {
            double sum = 0;
            for (std::size_t c = 0; c < chunks; ++c) sum += partial[c * pairs + k];
            (*s)(a, b) = (*s)(b, a) = sum;
        }
}

// A given r must hold the residuals at this same theta, one per case, since nothing here checks
// that. With r null, output 0 receives f and becomes the residual in the buffer before the
// products are taken.
bool Problem::ResidualCurvature(const double* theta, const double* r, Eigen::MatrixXd* s) const {
    ++evaluations_;
    const expr::Program& prog = model_.second_program;
    const std::size_t pairs = model_.second_derivatives.size();
    std::vector<double> uniforms(prog.NumUniforms());
    prog.ComputeUniforms(theta, uniforms.data());
    std::size_t chunks = std::max<std::size_t>(1, NumChunks());
    std::vector<double> partial(chunks * pairs, 0.0);
    ForChunks([&](std::size_t c, std::size_t begin, std::size_t end) {
        std::vector<double> scratch(prog.ScratchSize());
        std::vector<double> buffer((pairs + 1) * kRowsPerQr);
        std::vector<double*> outputs(pairs + 1);
        for (std::size_t k = 0; k <= pairs; ++k) outputs[k] = buffer.data() + k * kRowsPerQr;
        if (r) outputs[0] = nullptr;  // f is not needed
        for (std::size_t b = begin; b < end; b += kRowsPerQr) {
            std::size_t nb = std::min(kRowsPerQr, end - b);
            prog.Evaluate(columns_.data(), b, nb, uniforms.data(), scratch.data(), outputs.data());
            const double* rb = r ? r + b : outputs[0];
            if (!r)
                for (std::size_t i = 0; i < nb; ++i) outputs[0][i] -= y_[b + i];
            for (std::size_t k = 0; k < pairs; ++k) {
                const double* d = outputs[k + 1];
                double sum = 0;
                for (std::size_t i = 0; i < nb; ++i) sum += rb[i] * d[i];
                partial[c * pairs + k] += sum;
            }
        }
    });
    SumCurvature(partial, chunks, s);
    return s->allFinite();
}

// Since y is constant, the residuals' second derivatives are those of f. Each block first forms
// r_vv from the second derivatives and then multiplies it by the Jacobian columns, so neither
// matrix is stored for all cases. The two programs together count as one evaluation.
bool Problem::CurvatureGradient(const double* theta, const double* v, double* g) const {
    ++evaluations_;
    const expr::Program& full = model_.full_program;
    const expr::Program& second = model_.second_program;
    const std::size_t p = static_cast<std::size_t>(model_.num_params);
    const std::size_t pairs = model_.second_derivatives.size();
    std::vector<double> weights;
    // Each off-diagonal pair is stored once but occurs twice in v' f'' v, hence the factor 2: v =
    // (2, 3) gives the weights 4, 12 and 9.
    for (std::size_t j = 0; j < p; ++j)
        for (std::size_t k = j; k < p; ++k) weights.push_back((j == k ? 1.0 : 2.0) * v[j] * v[k]);
    std::vector<double> u_full(full.NumUniforms()), u_second(second.NumUniforms());
    full.ComputeUniforms(theta, u_full.data());
    second.ComputeUniforms(theta, u_second.data());
    std::size_t chunks = std::max<std::size_t>(1, NumChunks());
    std::vector<std::vector<double>> partial(chunks, std::vector<double>(p, 0.0));
    ForChunks([&](std::size_t c, std::size_t begin, std::size_t end) {
        // The two programs run one after the other, so they can share a scratch buffer sized for
        // the larger.
        std::vector<double> scratch(std::max(full.ScratchSize(), second.ScratchSize()));
        std::vector<double> jac((p + 1) * kRowsPerQr), d2((pairs + 1) * kRowsPerQr), rvv(kRowsPerQr);
        std::vector<double*> out_full(p + 1), out_second(pairs + 1);
        out_full[0] = nullptr;
        for (std::size_t k = 0; k < p; ++k) out_full[k + 1] = jac.data() + k * kRowsPerQr;
        out_second[0] = nullptr;
        for (std::size_t k = 0; k < pairs; ++k) out_second[k + 1] = d2.data() + k * kRowsPerQr;
        for (std::size_t b = begin; b < end; b += kRowsPerQr) {
            std::size_t nb = std::min(kRowsPerQr, end - b);
            full.Evaluate(columns_.data(), b, nb, u_full.data(), scratch.data(), out_full.data());
            second.Evaluate(columns_.data(), b, nb, u_second.data(), scratch.data(), out_second.data());
            // r_vv is accumulated over the pairs, so it must start from zero in every block.
            std::fill(rvv.begin(), rvv.begin() + static_cast<std::ptrdiff_t>(nb), 0.0);
            for (std::size_t k = 0; k < pairs; ++k) {
                const double w = weights[k];
                const double* d = out_second[k + 1];
                for (std::size_t i = 0; i < nb; ++i) rvv[i] += w * d[i];
            }
            for (std::size_t j = 0; j < p; ++j) {
                const double* jj = out_full[j + 1];
                double sum = 0;
                for (std::size_t i = 0; i < nb; ++i) sum += jj[i] * rvv[i];
                partial[c][j] += sum;
            }
        }
    });
    bool finite = true;
    for (std::size_t j = 0; j < p; ++j) {
        double sum = 0;
        for (std::size_t c = 0; c < chunks; ++c) sum += partial[c][j];
        g[j] = sum;
        finite = finite && std::isfinite(sum);
    }
    return finite;
}

// Unlike Ssr, this returns a sum that is not finite as it is, without turning NaN into +infinity.
double Problem::ExtendedSsr(const double* theta) const {
    std::vector<double> r(n_);
    ExtendedResiduals(theta, r.data());
    long double sum = 0;
    for (double v : r) sum += static_cast<long double>(v) * v;
    return static_cast<double>(sum);
}

void Problem::ExtendedResiduals(const double* theta, double* r) const {
    ++evaluations_;
    expr::ExtendedEvaluator eval(model_.pool, model_.function);
    std::vector<long double> row(columns_.size(), 0.0L);
    for (std::size_t i = 0; i < n_; ++i) {
        for (std::size_t c = 0; c < columns_.size(); ++c) {
            // Columns the model does not read may be null; their entry in the row stays zero.
            if (!columns_[c]) continue;
            row[c] = columns_[c][i];
            // The low parts are optional per column: the list may be shorter than the columns or
            // hold nulls, and the double is then used as it stands.
            if (c < column_lows_.size() && column_lows_[c])
                row[c] += command::LowFromUnits(columns_[c][i], column_lows_[c][i]);
        }
        long double yi = static_cast<long double>(y_[i]) + (y_low_ ? command::LowFromUnits(y_[i], y_low_[i]) : 0.0);
        // The subtraction is done in long double and only the difference is rounded, so the digits
        // that cancel between f and y are not lost beforehand.
        r[i] = static_cast<double>(eval.Evaluate(theta, row.data()) - yi);
    }
}

// Each chunk goes to the program in one call, without the smaller blocks used elsewhere, because
// the outputs are the caller's full-length arrays. Column k of the Jacobian starts at k * n_: with
// 20000 cases, the second chunk writes column 2 from 40000 + 16384 = 56384 on.
void Problem::Evaluate(const double* theta, double* f, double* jac) const {
    ++evaluations_;
    const expr::Program& prog = jac ? model_.full_program : model_.value_program;
    const std::size_t p = static_cast<std::size_t>(model_.num_params);
    std::vector<double> uniforms(prog.NumUniforms());
    prog.ComputeUniforms(theta, uniforms.data());
    ForChunks([&](std::size_t, std::size_t begin, std::size_t end) {
        std::vector<double> scratch(prog.ScratchSize());
        std::vector<double*> outputs(prog.NumOutputs());
        outputs[0] = f + begin;
        if (jac)
            for (std::size_t k = 0; k < p; ++k) outputs[k + 1] = jac + k * n_ + begin;
        prog.Evaluate(columns_.data(), begin, end - begin, uniforms.data(), scratch.data(), outputs.data());
    });
}

}  // namespace curvax::solve
