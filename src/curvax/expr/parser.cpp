/*
 * Turns expression text into nodes of a caller-owned pool by recursive descent over one shared
 * cursor. Control runs from sums to products, signs, powers and operands, and brackets lead back
 * to sums. Nodes are built bottom-up as operands are finished, and names go through the caller's
 * resolver on the way. The first error is latched with its position. After that the methods hand
 * back kNoNode until the entry point turns the latched state into a result.
 */
#include "expr/parser.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <numbers>

namespace curvax::expr {

// Converts only a to z by arithmetic, so the result does not depend on the C locale and other
// bytes pass through unchanged.
std::string UpperCase(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

bool IsNameStart(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '@' || c == '#' || c == '$';
}

// Digits and dots may continue a name but not start one, so "x.1" is a single name while ".1" is
// read as a number.
bool IsNameChar(char c) { return IsNameStart(c) || (c >= '0' && c <= '9') || c == '.'; }

namespace {

struct FunctionEntry {
    const char* name;
    Op op;
};

// clang-format off
constexpr FunctionEntry kFunctions[] = {
    {"EXP", Op::Exp},     {"LOG", Op::Log},     {"LN", Op::Log},      {"LOG10", Op::Log10},
    {"SQRT", Op::Sqrt},   {"ABS", Op::Abs},     {"SIN", Op::Sin},     {"COS", Op::Cos},
    {"TAN", Op::Tan},     {"ATAN", Op::Atan},   {"ARCTAN", Op::Atan}, {"SINH", Op::Sinh},
    {"COSH", Op::Cosh},   {"TANH", Op::Tanh},
};
// clang-format on

bool FindFunction(std::string_view upper, Op* op) {
    // The comparison is exact and the table is in capitals, so callers must pass the name through
    // UpperCase first. On a miss *op is left unwritten and must not be read.
    for (const auto& f : kFunctions)
        if (upper == f.name) {
            *op = f.op;
            return true;
        }
    return false;
}

// One instance parses one text: the cursor, depth and error state are not reset between runs. The
// text, pool and resolver are held by view or reference and must outlive the parser.
class Parser {
public:
    Parser(std::string_view text, ExpressionPool& pool, const SymbolResolver& resolve)
        : text_(text), pool_(pool), resolve_(resolve) {}

    ParseResult Run() {
        ParseResult result;
        SkipBlanks();
        if (pos_ >= text_.size()) {
            Fail(pos_, "the expression is empty");
        } else {
            NodeId root = Sum();
            SkipBlanks();
            // Sum stops quietly at the first character it cannot use, so leftover text is an error
            // here. "a b" stops at b and reports a missing operator at column 3, while "a)"
            // reports an unmatched bracket.
            if (!failed_ && pos_ < text_.size()) {
                char c = text_[pos_];
                if (c == ')' || c == ']')
                    Fail(pos_, std::string("unmatched \"") + c + "\"");
                else
                    Fail(pos_, "an operator is missing before \"" + Excerpt(pos_) + "\"");
            }
            result.root = root;
        }
        result.ok = !failed_;
        if (failed_) {
            // A failed parse yields no root, but nothing here takes back nodes that were already
            // put into the pool.
            result.root = kNoNode;
            result.error = error_;
            result.error_column = static_cast<int>(error_pos_) + 1;
        }
        return result;
    }

private:
    void SkipBlanks() {
        while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t')) ++pos_;
    }

    // Picks the text quoted in messages: the whole run of name characters if one starts at this
    // position, else a single character. It gives "foo" for "foo+1" and "%" for "%+1".
    std::string Excerpt(std::size_t at) const {
        std::size_t end = at;
        if (end < text_.size() && (IsNameStart(text_[end]) || std::isdigit((unsigned char)text_[end]))) {
            while (end < text_.size() && IsNameChar(text_[end])) ++end;
        } else {
            end = std::min(text_.size(), at + 1);
        }
        return std::string(text_.substr(at, end - at));
    }

    // Keeps the first error only, since later ones tend to follow from it. Returning kNoNode lets
    // a caller write "return Fail(...)" in one step.
    NodeId Fail(std::size_t at, std::string message) {
        if (!failed_) {
            failed_ = true;
            error_pos_ = at;
            error_ = std::move(message);
        }
        return kNoNode;
    }

    // Blanks are skipped even when the character does not match, so after a false result the
    // cursor stands on the next significant character or at the end.
    bool Accept(char c) {
        SkipBlanks();
        if (pos_ < text_.size() && text_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }

    // sum := product (('+' | '-') product)*
    NodeId Sum() {
        // Folding into left inside the loop makes the operators left-associative: a-b-c becomes
        // (a-b)-c. The failure test after the right operand keeps kNoNode from reaching the pool.
        NodeId left = Product();
        while (!failed_) {
            SkipBlanks();
            if (Accept('+')) {
                NodeId right = Product();
                if (failed_) break;
                left = Checked(pool_.Add(left, right));
            } else if (Accept('-')) {
                NodeId right = Product();
                if (failed_) break;
                left = Checked(pool_.Sub(left, right));
            } else {
                break;
            }
        }
        return failed_ ? kNoNode : left;
    }

    // Long chains like a+a+...+a are built by loops, not recursion; their height is bounded
    // here so that every later walk over the tree stays shallow.
    NodeId Checked(NodeId id) {
        // The pool is indexed by id, so the failure test must come first: after an error id may be
        // kNoNode.
        if (!failed_ && pool_[id].height > kMaxHeight) return Fail(pos_, "the expression is too long");
        return id;
    }

    bool AtPowerOperator() {
        SkipBlanks();
        if (pos_ < text_.size() && text_[pos_] == '^') return true;
        return pos_ + 1 < text_.size() && text_[pos_] == '*' && text_[pos_ + 1] == '*';
    }

    // product := unary (('*' | '/') unary)*
    NodeId Product() {
        NodeId left = Unary();
        while (!failed_) {
            SkipBlanks();
            if (AtPowerOperator()) break;  // cannot happen after Unary; kept for clarity
            if (Accept('*')) {
                NodeId right = Unary();
                if (failed_) break;
                left = Checked(pool_.Mul(left, right));
            } else if (Accept('/')) {
                NodeId right = Unary();
                if (failed_) break;
                left = Checked(pool_.Div(left, right));
            } else {
                break;
            }
        }
        return failed_ ? kNoNode : left;
    }

    // unary := ('-' | '+') unary | power
    NodeId Unary() {
        // Every recursive cycle of the grammar passes through here, brackets and exponents
        // included, so this one counter bounds the call stack. The early return skips the
        // decrement, which does no harm because the failure ends the parse.
        if (++depth_ > kMaxDepth) return Fail(pos_, "the expression is nested too deeply");
        NodeId result;
        if (Accept('-')) {
            // The operand is itself a unary, which takes in any power first: -a^2 becomes -(a^2),
            // and --a is accepted.
            NodeId operand = Unary();
            result = failed_ ? kNoNode : pool_.Neg(operand);
        } else if (Accept('+')) {
            result = Unary();
        } else {
            result = Power();
        }
        --depth_;
        return result;
    }

    // power := primary (('^' | '**') unary)?
    NodeId Power() {
        NodeId base = Primary();
        if (failed_) return kNoNode;
        if (AtPowerOperator()) {
            pos_ += text_[pos_] == '^' ? 1 : 2;
            // Reading the exponent as a unary allows 2^-1 and makes chains right-associative: in
            // a^b^c the exponent is the whole of b^c.
            NodeId exponent = Unary();
            if (failed_) return kNoNode;
            return Checked(pool_.Binary(Op::Power, base, exponent));
        }
        return base;
    }

    // Expects the opening bracket to be consumed already. The closing one must be of the same
    // kind, so "(a]" fails.
    NodeId Group(char close) {
        NodeId inner = Sum();
        if (failed_) return kNoNode;
        if (!Accept(close)) {
            SkipBlanks();
            if (pos_ >= text_.size()) return Fail(pos_, std::string("a closing \"") + close + "\" is missing");
            return Fail(pos_, std::string("\"") + close + "\" expected before \"" + Excerpt(pos_) + "\"");
        }
        return inner;
    }

    NodeId Primary() {
        SkipBlanks();
        if (pos_ >= text_.size()) return Fail(pos_, "an operand is missing at the end");
        char c = text_[pos_];
        if (c == '(' || c == '[') {
            ++pos_;
            return Group(c == '(' ? ')' : ']');
        }
        if (std::isdigit(static_cast<unsigned char>(c)) || c == '.') return Number();
        if (IsNameStart(c)) return Name();
        if (c == ')' || c == ']') return Fail(pos_, std::string("an operand is missing before \"") + c + "\"");
        if (c == '+' || c == '-' || c == '*' || c == '/' || c == '^')
            return Fail(pos_, std::string("an operand is missing before \"") + c + "\"");
        return Fail(pos_, std::string("unexpected character \"") + c + "\"");
    }

    NodeId Number() {
        std::size_t start = pos_;
        // The digits are gathered into a separate buffer because the accepted syntax is wider than
        // from_chars: a D exponent is rewritten with e, so "2.5D3" is converted as "2.5e3" and
        // gives 2500.
        std::string digits;
        while (pos_ < text_.size() && std::isdigit(static_cast<unsigned char>(text_[pos_]))) digits += text_[pos_++];
        bool any = !digits.empty();
        if (pos_ < text_.size() && text_[pos_] == '.') {
            digits += text_[pos_++];
            while (pos_ < text_.size() && std::isdigit(static_cast<unsigned char>(text_[pos_]))) {
                digits += text_[pos_++];
                any = true;
            }
        }
        // A lone dot ends up here; "5." and ".5" both have a digit and pass.
        if (!any) return Fail(start, "a number is malformed");
        // An exponent only when digits follow, so that "2*E" keeps its name E.
        if (pos_ < text_.size() &&
            (text_[pos_] == 'E' || text_[pos_] == 'e' || text_[pos_] == 'D' || text_[pos_] == 'd')) {
            std::size_t p = pos_ + 1;
            std::string exponent = "e";
            if (p < text_.size() && (text_[p] == '+' || text_[p] == '-')) exponent += text_[p++];
            std::size_t digits_start = p;
            while (p < text_.size() && std::isdigit(static_cast<unsigned char>(text_[p]))) exponent += text_[p++];
            // The cursor moves past the exponent only once a digit was found. In "3E+" it stays on
            // the E, and the next test rejects the text.
            if (p > digits_start) {
                digits += exponent;
                pos_ = p;
            }
        }
        // Catches names glued to a number, such as "2x", and a second dot, as in "1.2.3", instead
        // of splitting them into two operands.
        if (pos_ < text_.size() && IsNameChar(text_[pos_]))
            return Fail(start, "\"" + Excerpt(start) + "\" is neither a number nor a name");
        double value = 0;
        auto res = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        if (res.ec != std::errc() || !std::isfinite(value))
            return Fail(start, "the number \"" + digits + "\" is out of range");
        return pool_.Constant(value);
    }

    NodeId Name() {
        std::size_t start = pos_;
        while (pos_ < text_.size() && IsNameChar(text_[pos_])) ++pos_;
        std::string_view name = text_.substr(start, pos_ - start);
        std::string upper = UpperCase(name);
        SkipBlanks();
        bool call = pos_ < text_.size() && (text_[pos_] == '(' || text_[pos_] == '[');
        Op op;
        if (call) {
            if (!FindFunction(upper, &op)) {
                // The resolver is asked here only to choose the message: a known symbol before a
                // bracket, as in b(x+1), most likely lacks an operator, while an unknown name is
                // reported as a function.
                Symbol s = resolve_(name);
                if (s.kind != Symbol::Kind::None)
                    return Fail(pos_, "an operator is missing between \"" + std::string(name) + "\" and \"" +
                                          text_[pos_] + "\"");
                return Fail(start, "unknown function \"" + std::string(name) + "\"");
            }
            char open = text_[pos_++];
            NodeId arg = Group(open == '(' ? ')' : ']');
            if (failed_) return kNoNode;
            return pool_.Unary(op, arg);
        }
        // The caller's symbols come before the built-in pi, so a symbol named PI hides the
        // constant. With a bracket after the name the order is reversed, and the function table
        // wins.
        Symbol s = resolve_(name);
        switch (s.kind) {
            case Symbol::Kind::Variable: return pool_.Variable(s.index);
            case Symbol::Kind::Parameter: return pool_.Parameter(s.index);
            case Symbol::Kind::Constant: return pool_.Constant(s.value);
            case Symbol::Kind::None: break;
        }
        if (upper == "PI") return pool_.Constant(std::numbers::pi);
        if (FindFunction(upper, &op))
            return Fail(start, "the function \"" + std::string(name) + "\" needs its argument in parentheses");
        return Fail(start, "\"" + std::string(name) + "\" is neither a variable, a parameter nor a constant");
    }

    static constexpr int kMaxDepth = 400;
    static constexpr int kMaxHeight = 2000;
    std::string_view text_;
    ExpressionPool& pool_;
    const SymbolResolver& resolve_;
    std::size_t pos_ = 0;
    int depth_ = 0;
    bool failed_ = false;
    std::size_t error_pos_ = 0;
    std::string error_;
};

}  // namespace

bool IsFunctionName(std::string_view name) {
    Op op;
    return FindFunction(UpperCase(name), &op);
}

ParseResult ParseExpression(std::string_view text, ExpressionPool& pool, const SymbolResolver& resolve) {
    return Parser(text, pool, resolve).Run();
}

}  // namespace curvax::expr
