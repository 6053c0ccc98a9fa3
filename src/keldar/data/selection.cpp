// The selection expression is a flat left-to-right chain of comparisons joined by AND, OR and
// XOR (all of one precedence), with parentheses for grouping. Scanning and evaluation are one
// recursive-descent pass over a copy of the text with "@" appended as its end mark. Syntax errors
// are not reported: evaluation stops at the first one, and the result so far decides the case.
#include "data/selection.h"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/globals.h"
#include "data/dictionary.h"

namespace keldar {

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
    Evaluator(std::string_view text, int j) : text_(text.substr(0, kMaxExpression)), case_(j) { text_ += '@'; }
    // For a check only, on names of variables in place of the open dictionary (no case values).
    Evaluator(std::string_view text, const std::vector<std::string>& names) : Evaluator(text, 0) { names_ = &names; }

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
        token_at_ = pos_;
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
            if (c == ')' && --depth_ < 0) {
                error_ = true;
                why_ = "\")\" closes no \"(\"";
            }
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
        const int count = names_ ? static_cast<int>(names_->size()) : Dictionary.VariableCount;
        for (int i = 1; i <= count; ++i) {
            const std::string& name = names_ ? (*names_)[static_cast<std::size_t>(i - 1)] : Dictionary.Var(i).Name;
            if (name.empty() || !StartsWith(name)) continue;
            kind_ = TokenKind::Variable;
            token_.assign(name);
            variable_ = i;
            value_ = Block.Values && case_ >= 1 ? CaseValue(case_, i) : 0.0;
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
            const std::size_t missing_at = pos_;
            bad_missing_ = missing_at;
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
            token_at_ = missing_at;
            bad_missing_ = std::string::npos;
            value_ = names_ ? 0.0 : Dictionary.Var(variable).MissingValue;
            return;
        }
        error_ = true;
        why_ = "unknown";
    }

    // The strict reading of the grammar for a check before the run: every token where the
    // grammar wants it, nothing passed over, nothing after the end.
    bool StrictExpression() {
        if (!StrictFactor()) return false;
        while (kind_ == TokenKind::Keyword) {
            Scan();
            if (!StrictFactor()) return false;
        }
        return Fine();
    }
    bool StrictFactor() {
        if (!Fine()) return false;
        if (Is(TokenKind::Punctuation, "(")) {
            const std::size_t open = token_at_;
            Scan();
            if (!StrictExpression()) return false;
            if (!Is(TokenKind::Punctuation, ")"))
                return Fail("the \"(\" at column " + std::to_string(open + 1) + " is not closed");
            Scan();
            return Fine();
        }
        if (!StrictOperand("a comparison")) return false;
        Scan();
        if (!Fine()) return false;
        if (kind_ != TokenKind::Relational)
            return Fail("a comparison operator (<, >, =, <>, <=, >=) is wanted" + Here());
        Scan();
        if (!StrictOperand("a variable or number after the comparison operator")) return false;
        Scan();
        return Fine();
    }
    bool StrictOperand(const std::string& wanted) {
        if (!Fine()) return false;
        if (kind_ == TokenKind::Variable) return true;
        if (kind_ == TokenKind::Number) {
            if (token_ == "SYSMIS" || token_ == "MISSING") return true;
            char* end = nullptr;
            std::strtod(token_.c_str(), &end);
            if (end && *end == '\0' && end != token_.c_str()) return true;
            return Fail("\"" + token_ + "\" at column " + std::to_string(token_at_ + 1) + " is not a number");
        }
        return Fail(wanted + " is wanted" + Here());
    }
    bool Fine() {
        if (bad_missing_ != std::string::npos)
            return Fail("MISSING at column " + std::to_string(bad_missing_ + 1) +
                        " wants a variable in parentheses, as MISSING(X)");
        if (!error_) return true;
        if (why_ == "unknown") {
            std::size_t end = token_at_;
            while (end < text_.size() - 1 &&
                   (std::isalnum(static_cast<unsigned char>(text_[end])) || text_[end] == '_' || text_[end] == '.' ||
                    text_[end] == '$' || text_[end] == '#' || text_[end] == '@'))
                ++end;
            if (end == token_at_) ++end;
            const std::string word = text_.substr(token_at_, end - token_at_);
            std::string message = "\"" + word + "\" at column " + std::to_string(token_at_ + 1) +
                                  " is no variable of the data file, number, SYSMIS, MISSING(name), AND, OR or XOR";
            std::string upper = word;
            for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
            if (upper != word) message += " (names and keywords are written as the data file has them, in capitals)";
            return Fail(message);
        }
        return Fail(why_ + Here());
    }
    bool Fail(std::string message) {
        if (message_.empty()) message_ = std::move(message);
        return false;
    }
    std::string Here() const {
        if (AtEndMark()) return " at the end";
        return " at column " + std::to_string(token_at_ + 1) + " (\"" +
               text_.substr(token_at_, std::min<std::size_t>(12, text_.size() - 1 - token_at_)) + "\")";
    }

public:
    std::string Check() {
        Scan();
        if (!StrictExpression()) return message_;
        if (!AtEndMark()) {
            Fail("AND, OR or XOR is wanted between two comparisons" + Here());
            return message_;
        }
        if (token_at_ + 1 < text_.size())  // an "@" of the text's own: the end mark
            return "\"@\" at column " + std::to_string(token_at_ + 1) +
                   " ends the selection; what follows it is not read";
        return "";
    }

private:
    void Expression() {
        Factor();
        while (!error_ && kind_ == TokenKind::Keyword) {
            const std::string op = token_;
            const bool left = result_;
            Scan();
            if (!Factor() || error_) continue;
            const bool right = result_;
            if (op == "AND")
                result_ = left && right;
            else if (op == "OR")
                result_ = left || right;
            else
                result_ = left != right;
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
    std::string why_;                                  // what the scanning error was
    std::size_t token_at_ = 0;                         // where the current token begins (0-based)
    std::size_t bad_missing_ = std::string::npos;      // a MISSING without its (name), where it begins
    std::string message_;                              // the strict check's first complaint
    const std::vector<std::string>* names_ = nullptr;  // the names to match, if not the dictionary's
    bool result_ = false;                              // an expression that compares nothing selects nothing
};

}  // namespace

bool EvaluateSelection(std::string_view text, int j) {
    if (text.empty()) return true;
    return Evaluator(text, j).Run();
}

namespace {
std::string TooLong(std::string_view text) {
    if (text.size() <= kMaxExpression) return "";
    return "the selection is " + std::to_string(text.size()) + " characters long; at most " +
           std::to_string(kMaxExpression) + " are read";
}
}  // namespace

std::string SelectionSyntaxError(std::string_view text) {
    if (text.empty()) return "";
    if (!TooLong(text).empty()) return TooLong(text);
    return Evaluator(text, 0).Check();
}

std::string SelectionSyntaxError(std::string_view text, const std::vector<std::string>& names) {
    if (text.empty()) return "";
    if (!TooLong(text).empty()) return TooLong(text);
    return Evaluator(text, names).Check();
}

bool CaseSelected(int j) {
    if (!SelectionActive) return true;
    return EvaluateSelection(Host.SelectionText, j);
}

std::int16_t CaseWeight(int j) {
    if (WeightVariable <= 0 || WeightVariable > Dictionary.VariableCount || !Block.Values) return 1;
    const double weight = CaseValue(j, WeightVariable);
    if (!std::isfinite(weight) || weight == SYSMIS) return 0;
    // Truncated toward zero, of which the low 16 bits count, as a signed number (70000 is 4464).
    const double low = std::fmod(std::trunc(weight), 65536.0);  // exact, within (-65536, 65536)
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(static_cast<std::int32_t>(low) & 0xFFFF));
}

}  // namespace keldar
