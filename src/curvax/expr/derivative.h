// Symbolic differentiation in the expression pool. The derivative of a node shares every
// subexpression of the model it can (exp(-b*x) of the model is the same node in its derivative),
// and simplifies as it is built, so a parameter that a subtree does not contain gives the
// constant 0 without further work.
#pragma once

#include <vector>

#include "expr/expression.h"

namespace curvax::expr {

// d(root)/d(parameter `param`).
NodeId Derivative(ExpressionPool& pool, NodeId root, int param);

// For each of num_params parameters: does the subtree at `root` contain it?
std::vector<bool> ParameterDependence(const ExpressionPool& pool, NodeId root, int num_params);

// True when the subtree contains any variable (data column).
bool DependsOnData(const ExpressionPool& pool, NodeId root);

// Parameters in which the model is affine, chosen greedily in order: p joins the set when its
// derivative contains no member of the set, itself included, and no member's derivative contains
// p. The model is then f = f0 + sum over the set of p * g_p, with f0 and g_p free of the set.
std::vector<bool> LinearParameters(const ExpressionPool& pool, const std::vector<NodeId>& derivatives);

}  // namespace curvax::expr
