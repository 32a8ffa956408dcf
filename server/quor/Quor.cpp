// The Quor interpreter: a script is parsed and checked whole before its first statement runs, so a
// typo or an unavailable function on line 40 never leaves the first 39 lines half done.
#include "server/quor/Internal.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <ctime>
#include <exception>
#include <map>
#include <memory>
#include <new>
#include <optional>

namespace quor {
namespace detail {

// The names carry their article because the parser drops them straight into messages, as in "must
// be a Boolean, not a text". The return after the switch covers a value outside the four cases.
const char* kindName(Kind k)
{
    switch (k) {
    case Kind::Number:
        return "a number";
    case Kind::Text:
        return "a text";
    case Kind::Boolean:
        return "a Boolean";
    case Kind::Date:
        return "a date";
    }
    return "a value";
}

Value Value::ofNumber(double d)
{
    Value v;
    v.kind = Kind::Number;
    v.number = d;
    return v;
}
// The size limit sits here so that literals, converted arguments and values stored in text
// variables meet the same bound. Setting the text field of a Value directly would bypass it.
// Exceeding it throws RunError, which carries no line; run() adds the current one.
Value Value::ofText(std::string s)
{
    if (s.size() > kMaxText)
        throw RunError{"the text would be longer than 16 MiB"};
    Value v;
    v.kind = Kind::Text;
    v.text = std::move(s);
    return v;
}
Value Value::ofBoolean(bool b)
{
    Value v;
    v.kind = Kind::Boolean;
    v.flag = b;
    return v;
}
Value Value::ofDate(std::int64_t t)
{
    Value v;
    v.kind = Kind::Date;
    v.date = t;
    return v;
}

// Whole numbers below 1e15 in magnitude go through long long, so 3.0 prints as "3" and -0.0 as
// "0". The bound also keeps the cast within range. Other values get the shortest form that reads
// back to the same double, so 0.1 prints as "0.1", and to_chars ignores the locale, so the decimal
// sign stays a point.
std::string formatNumber(double d)
{
    if (d == std::floor(d) && std::fabs(d) < 1e15)
        return std::to_string(static_cast<long long>(d));
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, d);
    return std::string(buf, r.ptr);
}

// This one conversion serves both text variables in store() and text parameters in eval(), so a
// value reads the same whichever way it becomes text. Booleans give the spelling the parser
// accepts as a literal.
std::string toText(const Value& v)
{
    switch (v.kind) {
    case Kind::Number:
        return formatNumber(v.number);
    case Kind::Text:
        return v.text;
    case Kind::Boolean:
        return v.flag ? "True" : "False";
    case Kind::Date:
        return formatDate(v.date, "yyyy-MM-dd HH:mm:ss");
    }
    return {};
}

// Appends until the limit would be passed, then closes the output with a note and sets truncated,
// after which further writes are dropped without an error. The script itself keeps running.
void Context::write(std::string_view bytes)
{
    if (truncated)
        return;
    static constexpr std::string_view kNote = "\n[output truncated]\n";
    const std::size_t max = limits.maxOutput;
    if (output.size() + bytes.size() <= max) {
        output.append(bytes);
        return;
    }
    // Keep as much as fits and say that the rest was dropped, within the same bound.
    truncated = true;
    // The note is 20 bytes. With a limit of 100, room is 80: an output of 50 bytes takes 30 more
    // and then the note, while one of 90 bytes is first cut back to 80. With a limit of 10, room
    // is 0 and just the first 10 bytes of the note remain, so the bound holds even then.
    const std::size_t room = max > kNote.size() ? max - kNote.size() : 0;
    if (output.size() > room)
        output.resize(room);
    output.append(bytes.substr(0, room - output.size()));
    output.append(kNote.substr(0, max - output.size()));
}

// Does not return: it throws a RunError with the timed-out mark, which run() copies into the
// result. A limit of 2000 ms reads as "2 s", one of 1500 ms as "1500 ms".
void Context::timeUp() const
{
    const auto ms = limits.timeLimit.count();
    throw RunError{"the script's time limit of " +
                       (ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms") +
                       " was reached",
                   true};
}

// Folds ASCII letters by hand, independent of the locale. Bytes above 127 must match exactly, so
// accented letters in UTF-8 are not folded.
bool equalsNoCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z')
            x = static_cast<unsigned char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = static_cast<unsigned char>(y - 'A' + 'a');
        if (x != y)
            return false;
    }
    return true;
}

// Produces the keys of the parser's variable map. It has to fold the same letters as equalsNoCase,
// or two spellings that compare equal could become two variables.
std::string lower(std::string_view s)
{
    std::string r(s);
    for (char& c : r)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return r;
}

} // namespace detail

namespace {

using namespace detail;

// ---- Tokens ---------------------------------------------------------------------------------------

enum class Tok { Name, Text, Number, LParen, RParen, Comma, Assign, Amp };

struct Token {
    Tok type;
    std::string text; // the name as written, or the text literal's value
    double number = 0;
};

// Thrown by the tokenizer and the parser to abandon the whole parse at the first error. The line
// travels apart from the message, and fromSyntax() joins the two.
struct SyntaxError {
    int line;
    std::string message;
};

// Printable ASCII is quoted as it is; control characters and bytes from 127 up are given by their
// decimal code, so 0xC3 becomes "with code 195" and no stray byte of a longer character ends up in
// the message.
std::string describeChar(unsigned char c)
{
    if (c >= 0x21 && c < 0x7f)
        return std::string("\"") + static_cast<char>(c) + "\"";
    return "with code " + std::to_string(c);
}

// Names and words in messages are cut: a 4 MiB name must not make a 4 MiB error text.
std::string clip(std::string_view s)
{
    return s.size() > 40 ? std::string(s.substr(0, 40)) + "..." : std::string(s);
}

bool isNameStart(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool isNameChar(char c)
{
    return isNameStart(c) || (c >= '0' && c <= '9');
}
bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// Splits one physical line (without its line end) into tokens, stopping at a // comment.
void tokenize(std::string_view s, int line, std::vector<Token>& out)
{
    std::size_t i = 0;
    while (i < s.size()) {
        const char c = s[i];
        if (c == ' ' || c == '\t' || c == '\r') {
            // The carriage return counts as a blank because lines are split at the newline alone;
            // scripts with CRLF line ends would otherwise fail on their first line.
            ++i;
        } else if (c == '/' && i + 1 < s.size() && s[i + 1] == '/') {
            // A // inside a text does not get here, since the branch for quoted texts consumes
            // everything up to the closing quote.
            return;
        } else if (c == '(' || c == ')' || c == ',' || c == '=' || c == '&') {
            out.push_back({c == '('   ? Tok::LParen
                           : c == ')' ? Tok::RParen
                           : c == ',' ? Tok::Comma
                           : c == '=' ? Tok::Assign
                                      : Tok::Amp,
                           std::string(1, c)});
            ++i;
        } else if (c == '"') {
            // The value is built with its escapes already resolved, so \n in the script is one
            // newline byte in the token. The view holds a single physical line, so a text cannot
            // run on to the next one; long texts have to be split into several arguments or use
            // \n.
            std::string text;
            ++i;
            for (;;) {
                if (i >= s.size())
                    throw SyntaxError{line, "a text is not closed with a double quote"};
                const char d = s[i++];
                if (d == '"')
                    break;
                if (d != '\\') {
                    text.push_back(d);
                    continue;
                }
                if (i >= s.size())
                    throw SyntaxError{line, "a text is not closed with a double quote"};
                const char e = s[i++];
                switch (e) {
                case '\\':
                    text.push_back('\\');
                    break;
                case '"':
                    text.push_back('"');
                    break;
                case 'n':
                    text.push_back('\n');
                    break;
                case 't':
                    text.push_back('\t');
                    break;
                default:
                    throw SyntaxError{line, "unknown escape \\" + std::string(1, e) +
                                                " in a text (write \\\\ for one backslash)"};
                }
            }
            out.push_back({Tok::Text, std::move(text)});
        } else if (isDigit(c) || (c == '-' && i + 1 < s.size() && isDigit(s[i + 1]))) {
            std::size_t j = i + 1;
            while (j < s.size() && isDigit(s[j]))
                ++j;
            // The point is taken only with a digit after it. For "1." the scan stops at the point,
            // and the check below refuses it, as it does "1.2.3", "12ab" and "1e5", instead of
            // splitting them into two tokens.
            if (j + 1 < s.size() && s[j] == '.' && isDigit(s[j + 1])) {
                j += 2;
                while (j < s.size() && isDigit(s[j]))
                    ++j;
            }
            if (j < s.size() && (isNameChar(s[j]) || s[j] == '.'))
                throw SyntaxError{line, "\"" + std::string(s.substr(i, std::min<std::size_t>(j - i + 1, 40))) +
                                            "\" is not a number"};
            double d = 0;
            // from_chars accepts the leading minus and does not depend on the locale. A literal
            // too large for a double, such as one of 400 digits, comes back with an error code and
            // is reported as out of range.
            auto r = std::from_chars(s.data() + i, s.data() + j, d);
            if (r.ec != std::errc() || !std::isfinite(d))
                throw SyntaxError{line, "the number " + std::string(s.substr(i, std::min<std::size_t>(j - i, 40))) +
                                            " is out of range"};
            out.push_back({Tok::Number, std::string(s.substr(i, j - i)), d});
            i = j;
        } else if (isNameStart(c)) {
            std::size_t j = i + 1;
            while (j < s.size() && isNameChar(s[j]))
                ++j;
            out.push_back({Tok::Name, std::string(s.substr(i, j - i))});
            i = j;
        } else {
            throw SyntaxError{line, "unexpected character " + describeChar(static_cast<unsigned char>(c))};
        }
    }
}

// ---- Program --------------------------------------------------------------------------------------

struct Expr {
    enum Type { Literal, Var, Call } type = Literal;
    Value literal;
    int var = -1;
    const Builtin* fn = nullptr;
    std::vector<Expr> args;
    Kind kind = Kind::Text;
};

// If blocks are flattened into the one statement list, with jump holding an index into it. For If,
// call, Else, call, EndIf at 0 to 4, the If gets jump 3 and the Else jump 4. A Dim is kept as a
// Call with dim set, since running it means evaluating and storing.
struct Stmt {
    enum Type { Call, Assign, If, Else, EndIf } type = Call;
    int line = 0;
    Expr expr;       // the call, the assigned value, or the If's condition
    int target = -1; // the variable an assignment, Dim or result argument fills
    int jump = -1;   // If: where to go when false; Else: where its block ends
    bool dim = false;
};

// dimLine exists for the message about a second Dim of the same name. The name keeps the spelling
// of its Dim; lookups go through the lower-case key in the parser's index_.
struct Variable {
    std::string name;
    Kind kind;
    int dimLine;
};

struct Program {
    std::vector<Stmt> stmts;
    std::vector<Variable> vars;
};

// Bounds the recursion of expression(), and with it that of Machine::eval() over the resulting
// tree, so a deeply nested script gives an error message and not a stack overflow.
constexpr int kMaxDepth = 64; // nested calls within one expression and nested If blocks

// A recursive-descent parser that checks while it reads: names, argument counts and kinds are
// settled here, so Machine can use indices and pointers without checking them again. It works on
// the tokens of one statement at a time, with at_ as the cursor, and one pass suffices because a
// variable must be declared above its use.
class Parser {
public:
    Parser(std::string_view script, bool allowSideEffects) : src_(script), sideEffects_(allowSideEffects) {}

    // Works once per Parser, as the finished program is moved out at the end. A Parser keeps a
    // view of the script, so the script's bytes must stay in place until parse() returns.
    Program parse()
    {
        std::vector<std::size_t> open; // indices of the If and Else statements still waiting for EndIf
        while (nextStatement()) {
            if (toks_.empty())
                continue;
            parseStatement(open);
        }
        if (!open.empty()) {
            // The innermost open block is reported. After an Else, open holds the index of the
            // Else in place of its If, so the line named is that of the Else.
            const Stmt& s = prog_.stmts[open.back()];
            throw SyntaxError{s.line, std::string(s.type == Stmt::If ? "If" : "Else") + " has no EndIf"};
        }
        return std::move(prog_);
    }

private:
    // Collects the tokens of the next statement, joining lines that end in "&"; false at the end.
    bool nextStatement()
    {
        toks_.clear();
        if (pos_ >= src_.size())
            return false;
        stmtLine_ = physLine_ + 1;
        for (;;) {
            if (pos_ >= src_.size()) {
                if (!toks_.empty() && toks_.back().type == Tok::Amp)
                    throw SyntaxError{stmtLine_, "the statement goes on past the end of the script (after \"&\")"};
                return true;
            }
            std::size_t end = src_.find('\n', pos_);
            if (end == std::string_view::npos)
                end = src_.size();
            std::string_view text = src_.substr(pos_, end - pos_);
            // Steps over the newline. When the last line has none, pos_ ends one past the size of
            // the script, and the check after tokenizing uses that to tell that no further line
            // can follow an "&".
            pos_ = end + 1;
            ++physLine_;
            // The loop comes round again only after a line whose last token was "&", so the token
            // removed here is that one. An "&" elsewhere in a line stays in the list and is
            // refused by the parser.
            if (!toks_.empty())
                toks_.pop_back(); // the "&" that joined this line
            tokenize(text, physLine_, toks_);
            // Looks at tokens, not characters, so an "&" followed by blanks or a // comment still
            // joins the next line, and one inside a text does not. A blank line after an "&" ends
            // the statement.
            if (toks_.empty() || toks_.back().type != Tok::Amp)
                return true;
            if (pos_ > src_.size())
                throw SyntaxError{stmtLine_, "the statement goes on past the end of the script (after \"&\")"};
        }
    }

    [[noreturn]] void fail(const std::string& message) const { throw SyntaxError{stmtLine_, message}; }

    // Returns null past the end of the statement, which callers must test. The pointers go into
    // toks_, which stays unchanged until the next nextStatement(), so parseStatement() may hold on
    // to them while it parses arguments.
    const Token* peek(std::size_t ahead = 0) const
    {
        return at_ + ahead < toks_.size() ? &toks_[at_ + ahead] : nullptr;
    }

    std::string tokenText(const Token* t) const
    {
        if (!t)
            return "the end of the line";
        if (t->type == Tok::Text)
            return "a text";
        // Appended rather than "\"" + text: gcc 12 at -O3 warns falsely (-Wrestrict) on the concatenation.
        std::string quoted(1, '"');
        quoted += clip(t->text);
        quoted += '"';
        return quoted;
    }

    void expect(Tok type, const char* what)
    {
        const Token* t = peek();
        if (!t || t->type != type)
            fail(std::string("expected ") + what + ", found " + tokenText(t));
        ++at_;
    }

    // These words cannot be declared as variables. Function names are not in the list: a name
    // followed by a parenthesis is looked up as a function and otherwise as a variable, so the two
    // do not clash.
    static bool isKeyword(std::string_view n)
    {
        for (const char* k : {"dim", "if", "else", "endif", "true", "false"})
            if (equalsNoCase(n, k))
                return true;
        return false;
    }

    // Decides the form by the first tokens: Else or EndIf, then name and "=", then a call. Dim and
    // If are parsed like calls and told apart once their arguments are read. open is the stack of
    // unfinished blocks, kept by the caller across statements.
    void parseStatement(std::vector<std::size_t>& open)
    {
        at_ = 0;
        const Token& first = toks_[0];
        if (first.type != Tok::Name)
            fail("a statement starts with a function name or a variable, not " + tokenText(&first));
        Stmt st;
        st.line = stmtLine_;
        const std::string& name = first.text;

        if (equalsNoCase(name, "Else") || equalsNoCase(name, "EndIf")) {
            at_ = 1;
            if (peek() && peek()->type == Tok::LParen) {
                ++at_;
                expect(Tok::RParen, "\")\"");
            }
            endOfStatement();
            const bool isElse = equalsNoCase(name, "Else");
            if (open.empty())
                fail(std::string(isElse ? "Else" : "EndIf") + " without If");
            // A reference into stmts, so the jump has to be written before the push_back below,
            // which may move the vector's storage.
            Stmt& o = prog_.stmts[open.back()];
            if (isElse) {
                if (o.type == Stmt::Else)
                    fail("a second Else for the same If");
                st.type = Stmt::Else;
                // A false If goes to the statement after the Else, since landing on the Else
                // itself would jump over its block. The Else then replaces the If on the stack,
                // and EndIf fills in the jump of whichever is there.
                o.jump = static_cast<int>(prog_.stmts.size()) + 1;
                open.back() = prog_.stmts.size();
            } else {
                st.type = Stmt::EndIf;
                o.jump = static_cast<int>(prog_.stmts.size());
                open.pop_back();
            }
            prog_.stmts.push_back(std::move(st));
            return;
        }

        if (peek(1) && peek(1)->type == Tok::Assign) {
            at_ = 2;
            st.type = Stmt::Assign;
            // The target is looked up before the value is parsed, so an undeclared name on the
            // left is reported first. Assigning does not declare a variable.
            st.target = variable(name, first);
            st.expr = expression(0);
            endOfStatement();
            assignable(st.target, st.expr.kind, "");
            prog_.stmts.push_back(std::move(st));
            return;
        }

        if (!peek(1) || peek(1)->type != Tok::LParen) {
            if (isKeyword(name) || findBuiltin(name) || isUnavailable(name))
                fail("expected \"(\" after " + clip(name));
            fail("a statement is a call such as " + clip(name) + "( ... ) or an assignment such as " + clip(name) +
                 " = value");
        }
        at_ = 2;
        std::vector<Expr> args;
        std::vector<const Token*> argTokens; // the token that starts each argument, for Dim's names
        if (peek() && peek()->type == Tok::RParen) {
            ++at_;
        } else {
            for (;;) {
                argTokens.push_back(peek());
                if (equalsNoCase(name, "Dim") && args.size() < 2) {
                    // Dim's name and type are words, not values.
                    const Token* t = peek();
                    if (!t || t->type != Tok::Name)
                        fail(std::string("Dim expects ") + (args.empty() ? "a variable name" : "a type") + ", found " +
                             tokenText(t));
                    ++at_;
                    // An empty placeholder keeps args and argTokens in step, so the argument count
                    // and the position of the optional first value come out right.
                    args.emplace_back();
                } else {
                    args.push_back(expression(0));
                }
                const Token* t = peek();
                if (t && t->type == Tok::Comma) {
                    ++at_;
                    continue;
                }
                if (t && t->type == Tok::RParen) {
                    ++at_;
                    break;
                }
                fail("expected \",\" or \")\" in the arguments of " + clip(name) + ", found " + tokenText(t));
            }
        }
        endOfStatement();

        if (equalsNoCase(name, "Dim")) {
            dim(st, args, argTokens);
        } else if (equalsNoCase(name, "If")) {
            if (args.size() != 1)
                fail("If takes one Boolean condition, " + std::to_string(args.size()) + " given");
            if (args[0].kind != Kind::Boolean)
                fail(std::string("the condition of If must be a Boolean, not ") + kindName(args[0].kind));
            // Up to 64 blocks may be open at once; the 65th If is refused. The index pushed below
            // is the position this statement takes at the end of the function.
            if (open.size() >= kMaxDepth)
                fail("If blocks are nested too deeply");
            st.type = Stmt::If;
            st.expr = std::move(args[0]);
            open.push_back(prog_.stmts.size());
        } else {
            const Builtin* fn = function(name);
            std::size_t n = args.size();
            const std::size_t np = fn->params.size();
            // A function with a result may be given one more argument, the variable that receives it.
            bool withTarget = false;
            // With two parameters and a result, three arguments mean that the third receives the
            // result; four are left as they are and fail the count in call(). For a variadic
            // function, whatever exceeds the declared parameters makes the last argument the
            // target, so a statement that ends such a call in a literal is refused.
            if (fn->hasResult) {
                if (fn->variadic)
                    withTarget = n >= np + 1;
                else
                    withTarget = n == np + 1;
            }
            if (withTarget) {
                Expr& last = args.back();
                if (last.type != Expr::Var)
                    fail("the last argument of " + std::string(fn->name) +
                         " must be the variable that receives its result");
                st.target = last.var;
                args.pop_back();
                --n;
            }
            st.type = Stmt::Call;
            st.expr = call(fn, std::move(args));
            if (withTarget)
                assignable(st.target, fn->result, fn->name);
        }
        prog_.stmts.push_back(std::move(st));
    }

    void endOfStatement()
    {
        if (const Token* t = peek())
            fail("unexpected " + tokenText(t) + " after the end of the statement (one statement per line)");
    }

    // Runs after the arguments were parsed but before the name enters index_, so Dim( x, number, x
    // ) is refused as a use of x before its Dim. Declarations are not scoped to If blocks: a name
    // may be declared once in the whole script.
    void dim(Stmt& st, std::vector<Expr>& args, const std::vector<const Token*>& argTokens)
    {
        if (args.size() < 2 || args.size() > 3)
            fail("Dim takes a name, a type and an optional first value, " + std::to_string(args.size()) + " given");
        const std::string& vname = argTokens[0]->text;
        const std::string& tname = argTokens[1]->text;
        Kind k;
        if (equalsNoCase(tname, "number"))
            k = Kind::Number;
        else if (equalsNoCase(tname, "string") || equalsNoCase(tname, "text"))
            k = Kind::Text;
        else if (equalsNoCase(tname, "boolean"))
            k = Kind::Boolean;
        else if (equalsNoCase(tname, "date"))
            k = Kind::Date;
        else
            fail("unknown type " + clip(tname) + " (use number, text, string, boolean or date)");
        if (isKeyword(vname))
            fail(vname + " cannot be a variable name");
        const std::string key = lower(vname);
        if (auto it = index_.find(key); it != index_.end())
            fail("variable " + clip(vname) + " is already declared on line " +
                 std::to_string(prog_.vars[it->second].dimLine));
        st.type = Stmt::Call;
        st.dim = true;
        if (args.size() == 3) {
            st.expr = std::move(args[2]);
        } else {
            // Without a first value, a literal zero, False or empty text is stored, so the Dim
            // runs like an assignment and needs no case of its own in Machine.
            st.expr = Expr{};
            st.expr.literal = k == Kind::Number    ? Value::ofNumber(0)
                              : k == Kind::Boolean ? Value::ofBoolean(false)
                              : k == Kind::Date    ? Value::ofDate(0)
                                                   : Value::ofText({});
            st.expr.kind = k;
        }
        index_[key] = static_cast<int>(prog_.vars.size());
        prog_.vars.push_back({vname, k, stmtLine_});
        st.target = static_cast<int>(prog_.vars.size()) - 1;
        if (args.size() == 3)
            assignable(st.target, st.expr.kind, "");
    }

    // Returns the index into prog_.vars. The map is searched without regard to case, and a failed
    // search throws, so callers get a valid index or do not continue.
    int variable(const std::string& name, const Token&)
    {
        auto it = index_.find(lower(name));
        if (it != index_.end())
            return it->second;
        if (isKeyword(name))
            fail(name + " cannot be used as a variable");
        fail("variable " + clip(name) + " is used before its Dim (declare it with Dim( " + clip(name) +
             ", type ) first)");
    }

    // Enforces the one assignment rule: kinds must match, except that a text variable takes
    // whatever comes, which store() converts while running. There is no conversion the other way.
    // A non-empty fn makes the message speak of that function's result.
    void assignable(int var, Kind k, std::string_view fn)
    {
        const Variable& v = prog_.vars[var];
        if (v.kind == Kind::Text || v.kind == k)
            return;
        if (fn.empty())
            fail("variable " + clip(v.name) + " is " + kindName(v.kind) + " and cannot take " + kindName(k));
        fail("the result of " + std::string(fn) + " is " + kindName(k) + ", but variable " + clip(v.name) + " is " +
             kindName(v.kind));
    }

    // Unavailable names are tested before the table of builtins, so a builtin whose name matches
    // one of those patterns would be refused too. The side-effect rule is also applied here, at
    // parse time, so a forbidden function stops the script even inside a branch that would not
    // run.
    const Builtin* function(const std::string& name)
    {
        if (isUnavailable(name))
            fail(clip(name) + " is not available on this server");
        const Builtin* fn = findBuiltin(name);
        if (!fn)
            fail(clip(name) + " is not a known function");
        if (!fn->pure && !sideEffects_)
            fail(std::string(fn->name) + " is not allowed in this run");
        return fn;
    }

    static const char* paramName(Param p)
    {
        switch (p) {
        case Param::Text:
            return "text";
        case Param::Number:
            return "number";
        case Param::Boolean:
            return "Boolean";
        case Param::Date:
            return "date";
        case Param::Any:
            return "value";
        }
        return "value";
    }

    // Checks the count and kinds and builds the node; statement calls and nested calls both end
    // here. A result target must already be removed from args, or it would be counted as an
    // argument.
    Expr call(const Builtin* fn, std::vector<Expr> args)
    {
        const std::size_t np = fn->params.size();
        const bool countOk = fn->variadic ? args.size() >= np : args.size() == np;
        if (!countOk) {
            std::string list;
            for (std::size_t i = 0; i < np; ++i)
                list += std::string(i ? ", " : "") + paramName(fn->params[i]);
            if (fn->variadic)
                list += ", ...";
            std::string msg = std::string(fn->name) + " takes " + (fn->variadic ? "at least " : "") +
                              std::to_string(np) + (np == 1 ? " argument" : " arguments");
            if (np)
                msg += " (" + list + ")";
            msg += ", " + std::to_string(args.size()) + " given";
            fail(msg);
        }
        std::vector<Kind> kinds;
        for (std::size_t i = 0; i < args.size(); ++i) {
            // Extra arguments of a variadic function are held to its last parameter: with two
            // parameters, the fourth argument has i = 3 and uses min(3, 1) = 1. A variadic builtin
            // must therefore declare at least one parameter.
            const Param p = fn->params[std::min(i, np - 1)];
            const Kind k = args[i].kind;
            const bool ok = p == Param::Text || p == Param::Any || (p == Param::Number && k == Kind::Number) ||
                            (p == Param::Boolean && k == Kind::Boolean) || (p == Param::Date && k == Kind::Date);
            if (!ok)
                fail("argument " + std::to_string(i + 1) + " of " + std::string(fn->name) + " must be " +
                     (p == Param::Number    ? "a number"
                      : p == Param::Boolean ? "a Boolean"
                                            : "a date") +
                     ", not " + kindName(k));
            kinds.push_back(k);
        }
        // An optional check for rules that the parameter list cannot express. It sees the kinds of
        // the arguments and returns an error text, or null when they are acceptable.
        if (fn->kindCheck)
            if (const char* err = fn->kindCheck(kinds))
                fail(std::string(fn->name) + ": " + err);
        Expr e;
        e.type = Expr::Call;
        e.fn = fn;
        e.args = std::move(args);
        e.kind = fn->result;
        return e;
    }

    // Parses one value and leaves at_ on the token after it. Arguments of a nested call are parsed
    // one level deeper than the call.
    Expr expression(int depth)
    {
        if (depth >= kMaxDepth)
            fail("calls are nested too deeply");
        const Token* t = peek();
        if (!t)
            fail("expected a value, found the end of the line");
        Expr e;
        switch (t->type) {
        case Tok::Text:
            ++at_;
            // Checked before ofText(), which would throw a RunError without a line; this way the
            // user gets an ordinary syntax error that names the statement.
            if (t->text.size() > kMaxText)
                fail("a text longer than 16 MiB");
            e.literal = Value::ofText(t->text);
            e.kind = Kind::Text;
            return e;
        case Tok::Number:
            ++at_;
            e.literal = Value::ofNumber(t->number);
            e.kind = Kind::Number;
            return e;
        case Tok::Name:
            break;
        default:
            fail("expected a value, found " + tokenText(t));
        }
        ++at_;
        const std::string name = t->text;
        if (peek() && peek()->type == Tok::LParen) {
            ++at_;
            const Builtin* fn = nullptr;
            if (equalsNoCase(name, "Dim") || equalsNoCase(name, "If"))
                fail(name + " is a statement of its own and cannot be used as a value");
            fn = function(name);
            if (!fn->hasResult)
                fail(std::string(fn->name) + " gives no value and cannot be used as one");
            std::vector<Expr> args;
            if (peek() && peek()->type == Tok::RParen) {
                ++at_;
            } else {
                for (;;) {
                    args.push_back(expression(depth + 1));
                    const Token* n = peek();
                    if (n && n->type == Tok::Comma) {
                        ++at_;
                        continue;
                    }
                    if (n && n->type == Tok::RParen) {
                        ++at_;
                        break;
                    }
                    fail("expected \",\" or \")\" in the arguments of " + std::string(fn->name) + ", found " +
                         tokenText(n));
                }
            }
            return call(fn, std::move(args));
        }
        // Reached when no parenthesis follows, so True and False are literals here, while True(
        // ... ) has already been looked up as a function.
        if (equalsNoCase(name, "True") || equalsNoCase(name, "False")) {
            e.literal = Value::ofBoolean(equalsNoCase(name, "True"));
            e.kind = Kind::Boolean;
            return e;
        }
        e.type = Expr::Var;
        e.var = variable(name, *t);
        e.kind = prog_.vars[e.var].kind;
        return e;
    }

    std::string_view src_;
    bool sideEffects_;
    std::size_t pos_ = 0;
    int physLine_ = 0;
    int stmtLine_ = 0;
    std::vector<Token> toks_;
    std::size_t at_ = 0;
    Program prog_;
    // Maps the lower-case name to its index in prog_.vars, which is how names are matched without
    // regard to case.
    std::map<std::string, int> index_;
};

// ---- Running --------------------------------------------------------------------------------------

class Machine {
public:
    // Variables get their declared kind before the first statement, because a Dim inside a skipped
    // If branch does not run, yet later statements may still use its variable.
    Machine(const Program& p, Context& ctx) : prog_(p), ctx_(ctx), vars_(p.vars.size())
    {
        for (std::size_t i = 0; i < vars_.size(); ++i) {
            vars_[i].kind = p.vars[i].kind;
            if (vars_[i].kind == Kind::Text)
                vars_[i] = Value::ofText({});
        }
    }

    // line is set before each statement and belongs to the caller, so it still names the failing
    // statement after an exception has destroyed the Machine. Jumps lead forward only, so a
    // statement runs at most once.
    void run(int& line)
    {
        std::size_t pc = 0;
        while (pc < prog_.stmts.size()) {
            const Stmt& s = prog_.stmts[pc];
            line = s.line;
            if (ctx_.expired())
                ctx_.timeUp();
            switch (s.type) {
            case Stmt::Assign:
                store(s.target, eval(s.expr, true));
                break;
            case Stmt::Call:
                if (s.dim || s.target >= 0) {
                    store(s.target, eval(s.expr, true));
                } else {
                    eval(s.expr, false);
                }
                break;
            case Stmt::If:
                if (!eval(s.expr, true).flag) {
                    pc = static_cast<std::size_t>(s.jump);
                    continue;
                }
                break;
            case Stmt::Else:
                pc = static_cast<std::size_t>(s.jump);
                continue;
            case Stmt::EndIf:
                break;
            }
            ++pc;
        }
    }

private:
    void store(int var, Value v)
    {
        if (vars_[var].kind == Kind::Text && v.kind != Kind::Text)
            v = Value::ofText(toText(v));
        // held_ is the total text size of the variables, so the old size can be subtracted without
        // going below zero. If 60 MiB are held and a 10 MiB text is replaced by one of 15, the
        // total would be 65 and the store is refused, leaving the old value in place.
        const std::size_t held = held_ - vars_[var].text.size() + v.text.size();
        if (held > kMaxHeld)
            throw RunError{"the variables would hold more than 64 MiB of text"};
        held_ = held;
        vars_[var] = std::move(v);
    }

    // Gives back what the arguments of one call took from the budget, however the call ends.
    struct ArgBudget {
        Context& ctx;
        std::size_t bytes = 0;
        ~ArgBudget() { ctx.argBytes -= bytes; }
        void take(std::size_t n)
        {
            // Tested before anything is added, so when this throws, bytes still matches what was
            // really taken and the destructor returns exactly that.
            if (ctx.argBytes + n > kMaxHeld)
                throw RunError{"the arguments would hold more than 64 MiB of text"};
            ctx.argBytes += n;
            bytes += n;
        }
    };

    // Evaluates depth first, arguments from left to right. kept tells the builtin whether its
    // result will be used: it is false just for a call that stands as a statement without a
    // target, and true for nested calls.
    Value eval(const Expr& e, bool kept)
    {
        switch (e.type) {
        case Expr::Literal:
            return e.literal;
        case Expr::Var:
            return vars_[e.var];
        case Expr::Call:
            break;
        }
        std::vector<Value> args;
        args.reserve(e.args.size());
        // Lives until the call has returned, so the arguments of outer calls stay charged while
        // inner ones are evaluated. The limit thus covers the whole chain of pending calls, not
        // one call at a time.
        ArgBudget budget{ctx_};
        const auto& params = e.fn->params;
        for (std::size_t i = 0; i < e.args.size(); ++i) {
            Value v = eval(e.args[i], true);
            // Text parameters accept values of other kinds, and the conversion happens here so
            // that the builtin finds a text. A parameter of kind Any gets the value unconverted.
            if (params[std::min(i, params.size() - 1)] == Param::Text && v.kind != Kind::Text)
                v = Value::ofText(toText(v));
            budget.take(v.text.size());
            args.push_back(std::move(v));
        }
        Call c{ctx_, args, kept};
        // Tested again after the arguments, since nested calls may have used up the time; a
        // function with side effects is then not started past the deadline.
        if (ctx_.expired())
            ctx_.timeUp();
        return e.fn->impl(c);
    }

    const Program& prog_;
    Context& ctx_;
    std::vector<Value> vars_;
    std::size_t held_ = 0;
};

Result fromSyntax(const SyntaxError& e)
{
    Result r;
    r.line = e.line;
    r.error = "line " + std::to_string(e.line) + ": " + e.message;
    return r;
}

// For failures that do not come from a rule of the script language. It sets no line; run() adds
// one where a statement may have been running.
Result internalError(const char* what)
{
    Result r;
    r.error = std::string("the script could not be run: ") + what;
    return r;
}

} // namespace

// Parses and discards the program; nothing is run. Side effects are allowed here, so a script can
// pass this check and still be refused by run() when its limits forbid them.
Result check(std::string_view script)
{
    try {
        Parser(script, true).parse();
        Result r;
        r.ok = true;
        return r;
    } catch (const SyntaxError& e) {
        return fromSyntax(e);
    } catch (const RunError& e) {
        return internalError(e.message.c_str());
    } catch (const std::bad_alloc&) {
        return internalError("out of memory");
    } catch (const std::exception& e) {
        return internalError(e.what());
    } catch (...) {
        return internalError("unexpected failure");
    }
}

Result run(std::string_view script, const Limits& limits)
{
    Result r;
    int line = 0;
    try {
        const Program prog = Parser(script, limits.allowSideEffects).parse();
        // The deadline is taken after parsing, so the time limit covers the running of the script
        // alone.
        Context ctx{limits, std::chrono::steady_clock::now() + limits.timeLimit, {}, false};
        try {
            Machine(prog, ctx).run(line);
            r.ok = true;
        } catch (const RunError& e) {
            // This inner handler sits inside the scope of ctx, so the output written before the
            // error is still returned with it. The outer handlers run after ctx is gone and give a
            // result without output.
            r.line = line;
            r.error = "line " + std::to_string(line) + ": " + e.message;
            r.timedOut = e.timedOut;
        }
        r.output = std::move(ctx.output);
    } catch (const SyntaxError& e) {
        return fromSyntax(e);
    } catch (const RunError& e) {
        r = internalError(e.message.c_str());
    } catch (const std::bad_alloc&) {
        r = internalError("out of memory");
        // line is still 0 if memory ran out while parsing, and otherwise names the statement that
        // was running.
        r.line = line;
    } catch (const std::exception& e) {
        r = internalError(e.what());
        r.line = line;
    } catch (...) {
        r = internalError("unexpected failure");
        r.line = line;
    }
    return r;
}

// Built on the first call and kept for the life of the process; the language makes this
// initialization safe between threads. The entries own copies of the strings, so callers may keep
// the reference.
const std::vector<FunctionInfo>& functions()
{
    static const std::vector<FunctionInfo> list = [] {
        std::vector<FunctionInfo> v;
        for (const Builtin& b : builtins())
            v.push_back(
                {std::string(b.name), std::string(b.arguments), std::string(b.description), std::string(b.example)});
        return v;
    }();
    return list;
}

// A trailing * makes an entry a prefix. Entries must not be empty, because isUnavailable() reads
// their last character.
const std::vector<std::string>& unavailableFunctions()
{
    static const std::vector<std::string> list = {"RASDial", "RASHangUp", "SyncFTPDir", "RAS*",
                                                  "FTP*",    "SQL*",      "Telnet*"};
    return list;
}

bool detail::isUnavailable(std::string_view name)
{
    for (const std::string& u : unavailableFunctions()) {
        if (u.back() == '*') {
            // Drops the * and compares as many characters as remain, so "FTP*" matches ftpUpload
            // and also plain FTP, but not SyncFTPDir, which is why that name has its own entry.
            // The length test keeps a shorter name from matching.
            const std::string_view prefix(u.data(), u.size() - 1);
            if (name.size() >= prefix.size() && equalsNoCase(name.substr(0, prefix.size()), prefix))
                return true;
        } else if (equalsNoCase(name, u)) {
            return true;
        }
    }
    return false;
}

} // namespace quor
