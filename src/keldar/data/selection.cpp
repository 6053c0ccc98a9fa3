// The selection expression is a flat left-to-right chain of comparisons joined by AND, OR and
// XOR (all of one precedence), with parentheses for grouping. Scanning and evaluation are one
// recursive-descent pass over a copy of the text with "@" appended as its end mark. Syntax errors
// are not reported: evaluation stops at the first one, and the result so far decides the case.
#include "data/selection.h"

#include <cmath>
#include <cstdlib>
#include <string>

#include "data/dictionary.h"
#include "driver/globals.h"

namespace keldar {

bool SelectionActive = false;
std::int16_t WeightVariable = 0;

namespace {

constexpr std::size_t kMaxExpression = 254;  // one more character is the end mark

enum class TokenKind { None, Punctuation, Relational, Keyword, Variable, Number };

// A numeric literal converts as a whole or not at all: a text such as 1-2 is worth 0.
double NumberValue(const std::string& text) {
    char* end = nullptr;
    double value = std::strtod(text.c_str(), &end);
    return (end && *end == '\0' && end != text.c_str()) ? value : 0.0;
}

class Evaluator {
public:
    Evaluator(std::string_view text, int j) : text_(text.substr(0, kMaxExpression)), case_(j) {
        text_ += '@';
    }

    bool Run() {
        Scan();
        Expression();
        // Whatever follows a complete expression starts a new one, whose value replaces it.
        while (!error_ && !AtEndMark()) {
            Scan();
            Expression();
        }
        return result_;
    }

private:
    bool AtEndMark() const { return kind_ == TokenKind::Punctuation && token_ == "@"; }
    bool Is(TokenKind kind, const char* text) const { return kind_ == kind && token_ == text; }
    bool StartsWith(std::string_view word) const { return text_.compare(pos_, word.size(), word) == 0; }

    void Scan() {
        if (error_) return;
        kind_ = TokenKind::None;
        token_.clear();
        value_ = 0;
        while (pos_ < text_.size() && text_[pos_] == ' ') ++pos_;
        if (pos_ >= text_.size()) {  // past the end mark: it stays the token
            kind_ = TokenKind::Punctuation;
            token_.assign(1, '@');
            return;
        }
        const char c = text_[pos_];
        if (c == '(' || c == ')' || c == '@') {
            kind_ = TokenKind::Punctuation;
            token_.assign(1, c);
            ++pos_;
            if (c == '(') ++depth_;
            if (c == ')' && --depth_ < 0) error_ = true;
            return;
        }
        if (c == '<' || c == '=' || c == '>') {
            kind_ = TokenKind::Relational;
            while (pos_ < text_.size() && (text_[pos_] == '<' || text_[pos_] == '=' || text_[pos_] == '>'))
                token_ += text_[pos_++];
            return;
        }
        for (const char* keyword : {"AND", "OR", "XOR"}) {
            if (StartsWith(keyword)) {
                kind_ = TokenKind::Keyword;
                token_.assign(keyword);
                pos_ += token_.size();
                return;
            }
        }
        // The first variable in dictionary order whose name begins the text wins.
        for (int i = 1; i <= Dictionary.VariableCount; ++i) {
            const std::string& name = Dictionary.Var(i).Name;
            if (name.empty() || !StartsWith(name)) continue;
            kind_ = TokenKind::Variable;
            token_.assign(name);
            variable_ = i;
            value_ = Block.Values ? CaseValue(case_, i) : 0.0;
            pos_ += name.size();
            return;
        }
        if (c == '-' || (c >= '0' && c <= '9')) {
            kind_ = TokenKind::Number;
            while (pos_ < text_.size() &&
                   (text_[pos_] == '-' || text_[pos_] == '.' || (text_[pos_] >= '0' && text_[pos_] <= '9')))
                token_ += text_[pos_++];
            value_ = NumberValue(token_);
            return;
        }
        if (StartsWith("SYSMIS")) {
            kind_ = TokenKind::Number;
            token_.assign("SYSMIS", 6);
            value_ = SYSMIS;
            pos_ += 6;
            return;
        }
        if (StartsWith("MISSING")) {
            // MISSING ( name ): the variable's user-missing value. Otherwise the last token read
            // stands.
            pos_ += 7;
            Scan();
            if (!Is(TokenKind::Punctuation, "(")) return;
            Scan();
            if (kind_ != TokenKind::Variable) return;
            const int variable = variable_;
            Scan();
            if (!Is(TokenKind::Punctuation, ")")) return;
            kind_ = TokenKind::Number;
            token_.assign("MISSING", 7);
            value_ = Dictionary.Var(variable).MissingValue;
            return;
        }
        error_ = true;
    }

    void Expression() {
        Factor();
        while (!error_ && kind_ == TokenKind::Keyword) {
            const std::string op = token_;
            const bool left = result_;
            Scan();
            if (!Factor() || error_) continue;
            const bool right = result_;
            if (op == "AND") result_ = left && right;
            else if (op == "OR") result_ = left || right;
            else result_ = left != right;
        }
    }

    // Returns whether the factor gave a value; a token that cannot begin one is passed over.
    bool Factor() {
        if (Is(TokenKind::Punctuation, "(")) {
            Scan();
            Expression();
            if (error_) return false;
            if (!Is(TokenKind::Punctuation, ")")) {
                error_ = true;
                return false;
            }
            Scan();
            return true;
        }
        if (kind_ == TokenKind::Number || kind_ == TokenKind::Variable) return Comparison();
        Scan();
        return false;
    }

    bool Comparison() {
        const double a = value_;
        Scan();
        if (kind_ != TokenKind::Relational) {
            error_ = true;
            return false;
        }
        const std::string op = token_;
        Scan();
        if (kind_ != TokenKind::Number && kind_ != TokenKind::Variable) {
            error_ = true;
            return false;
        }
        const double b = value_;
        Scan();
        const bool eq = op.find('=') != std::string::npos && a == b;
        const bool gt = op.find('>') != std::string::npos && a > b;
        const bool lt = op.find('<') != std::string::npos && a < b;
        result_ = eq || gt || lt;
        return true;
    }

    std::string text_;
    const int case_;
    std::size_t pos_ = 0;
    TokenKind kind_ = TokenKind::None;
    std::string token_;
    double value_ = 0;
    int variable_ = 0;
    int depth_ = 0;
    bool error_ = false;
    bool result_ = false;  // an expression that compares nothing selects nothing
};

}  // namespace

bool EvaluateSelection(std::string_view text, int j) {
    if (text.empty()) return true;
    return Evaluator(text, j).Run();
}

bool CaseSelected(int j) {
    if (!SelectionActive) return true;
    return EvaluateSelection(Host.SelectionText, j);
}

std::int16_t CaseWeight(int j) {
    if (WeightVariable <= 0 || WeightVariable > Dictionary.VariableCount || !Block.Values) return 1;
    const double weight = CaseValue(j, WeightVariable);
    if (std::isnan(weight) || weight == SYSMIS) return 0;
    // Weights beyond the 16-bit range are held at its ends rather than wrapped around.
    if (weight >= 32767) return 32767;
    if (weight <= -32768) return -32768;
    return static_cast<std::int16_t>(std::trunc(weight));
}

}  // namespace keldar
