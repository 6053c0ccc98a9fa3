// The compiled form of a set of expressions (the model and its derivatives) over the data.
// Subexpressions that depend only on parameters and numbers ("uniforms", like 2*pi/b4) are
// computed once per parameter vector; the rest runs as a list of vector instructions over blocks
// of cases, each a tight loop, with scratch slots reused once their value is dead. Evaluate is
// const and thread-safe: each caller brings its own uniforms and scratch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "expr/expression.h"

namespace curvax::expr {

class Program {
public:
    static constexpr std::size_t kBlock = 256;

    Program() = default;
    Program(const ExpressionPool& pool, const std::vector<NodeId>& outputs, int num_params);

    std::size_t NumOutputs() const { return outputs_.size(); }
    std::size_t NumUniforms() const { return uniform_template_.size(); }
    // Doubles of scratch that one Evaluate call needs.
    std::size_t ScratchSize() const { return static_cast<std::size_t>(num_slots_) * kBlock; }
    std::size_t NumInstructions() const { return code_.size() + uniform_code_.size(); }

    void ComputeUniforms(const double* params, double* uniforms) const;

    // For cases begin .. begin+count-1: output k of case i goes to outputs[k][i - begin].
    // columns[c] is data column c, indexed by case. A null outputs[k] is skipped.
    void Evaluate(const double* const* columns, std::size_t begin, std::size_t count, const double* uniforms,
                  double* scratch, double* const* outputs) const;

private:
    // Evaluate's loop, compiled for the baseline and (inlined) for AVX2.
    [[gnu::always_inline]] void EvaluateBlocks(const double* const* columns, std::size_t begin, std::size_t count,
                                               const double* uniforms, double* scratch, double* const* outputs) const;
    void EvaluateAvx2(const double* const* columns, std::size_t begin, std::size_t count, const double* uniforms,
                      double* scratch, double* const* outputs) const;

    enum class Kind : std::uint8_t { Slot, Column, Uniform };
    struct Operand {
        Kind kind = Kind::Uniform;
        std::int32_t index = 0;
    };
    struct UniformInstr {
        Op op;
        std::int32_t dst, a, b;  // uniform indices (a: parameter number for Op::Parameter)
        int n;
    };
    struct Instr {
        Op op;
        std::int32_t dst;  // slot
        Operand a, b;
        int n;
    };

    std::vector<double> uniform_template_;
    std::vector<UniformInstr> uniform_code_;
    std::vector<Instr> code_;
    std::vector<Operand> outputs_;
    int num_slots_ = 0;
};

// One expression for one case in extended precision (long double), by walking its nodes; for the
// few evaluations where double rounding of f would swamp tiny residuals.
class ExtendedEvaluator {
public:
    ExtendedEvaluator(const ExpressionPool& pool, NodeId root);
    long double Evaluate(const double* params, const long double* row) const;

private:
    const ExpressionPool& pool_;
    std::vector<NodeId> order_;  // needed nodes, operands first
    mutable std::vector<long double> values_;
};

// Where a model first turns non-finite for one case: the node whose value is NaN or infinite
// while its operands are finite, with the operand values, for a message that names the operation.
struct NonFinite {
    bool found = false;
    NodeId node = kNoNode;
    double value = 0, a = 0, b = 0;
};
NonFinite FindNonFinite(const ExpressionPool& pool, NodeId root, const double* params, const double* row);

}  // namespace curvax::expr
