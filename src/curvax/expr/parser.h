// Reads an expression of the command language into an ExpressionPool: numbers, names, + - * /
// ^ (also **), unary minus, parentheses (square brackets too), the functions exp, log, log10,
// sqrt, abs, sin, cos, tan, atan, sinh, cosh, tanh, and pi. Names are resolved by the caller,
// case-insensitively, when they are met; ^ binds tighter than unary minus and is right-associative.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "expr/expression.h"

namespace curvax::expr {

struct Symbol {
    enum class Kind { None, Variable, Parameter, Constant };
    Kind kind = Kind::None;
    int index = 0;     // column or parameter number
    double value = 0;  // for constants
};

using SymbolResolver = std::function<Symbol(std::string_view name)>;

struct ParseResult {
    bool ok = false;
    NodeId root = kNoNode;
    int error_column = 0;  // 1-based column in the text, when !ok
    std::string error;     // message, when !ok
};

ParseResult ParseExpression(std::string_view text, ExpressionPool& pool, const SymbolResolver& resolve);

// True for the names that the language reserves as functions (any letter case).
bool IsFunctionName(std::string_view name);

// Upper-case copy (ASCII), the form in which names are compared.
std::string UpperCase(std::string_view s);

// A character that may start or continue a name.
bool IsNameStart(char c);
bool IsNameChar(char c);

}  // namespace curvax::expr
