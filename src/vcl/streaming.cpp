// Stored form descriptions: the text form of published properties, written
// from and read into a component tree, and the registered component classes.
#include <zyvarn/vcl/streaming.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <limits>
#include <map>
#include <memory>
#include <unordered_set>

#include "streaming_internal.h"

namespace zyvarn {

using streaming_detail::SameText;

namespace {

// Turns a component tree into indented text and back, so that a form can be stored and rebuilt.
// Writing walks the tree recursively, asking each component for its properties and children.
// Reading goes in stages: Parse builds a tree of Nodes from the text, Check tries every value and
// name without applying them, Apply creates the children and sets the properties, and Loaded is
// called last. Errors in the text are thrown as EReadError with the line they belong to. The
// factory map kept here supplies the children that the root does not make itself.
std::map<std::string, TComponentFactory>& Factories() {
  static std::map<std::string, TComponentFactory> factories;
  return factories;
}

// --- Writing ----------------------------------------------------------------------

std::string Quote(const std::string& s) {
  // An empty string still needs its quotes, since the parser recognises a string by a leading
  // quote or #.
  if (s.empty()) return "''";
  std::string out;
  bool inQuote = false;
  for (unsigned char c : s) {
    // Printable ASCII goes inside quotes and each other byte becomes #n outside them, so a value
    // always fits on one line. The text "it's" followed by a line feed is written as 'it''s'#10,
    // and the bytes C3 A9 become #195#169.
    if (c >= 0x20 && c < 0x7F) {
      if (!inQuote) out += '\'';
      inQuote = true;
      out += static_cast<char>(c);
      if (c == '\'') out += '\'';
    } else {
      if (inQuote) out += '\'';
      inQuote = false;
      out += '#' + std::to_string(c);
    }
  }
  if (inQuote) out += '\'';
  return out;
}

std::string Format(const TValue& v) {
  switch (v.kind) {
    case TValue::Kind::Integer: return std::to_string(v.integer);
    case TValue::Kind::Ident: return v.text;
    case TValue::Kind::String: return Quote(v.text);
    case TValue::Kind::Set: {
      std::string out = "[";
      for (std::size_t i = 0; i < v.items.size(); ++i) {
        if (i) out += ", ";
        out += v.items[i];
      }
      return out + "]";
    }
    case TValue::Kind::List: {
      std::string out = "(";
      for (std::size_t i = 0; i < v.items.size(); ++i) {
        // The blank is needed: without it the items a and b would come out as 'a''b', which reads
        // back as the single string a'b.
        if (i) out += ' ';
        out += Quote(v.items[i]);
      }
      return out + ")";
    }
  }
  return {};
}

void WriteProps(TPersistent& obj, const std::string& prefix, const std::string& indent,
                const TStreamContext& ctx, std::string& out) {
  std::vector<TPropInfo> props;
  obj.GetProperties(props);
  for (auto& p : props) {
    // A class property has no line of its own. Its inner properties are written with a dotted
    // prefix, as in Font.Name, and FindProp takes that path apart again when reading.
    if (p.sub) {
      WriteProps(*p.sub, prefix + p.name + ".", indent, ctx, out);
      continue;
    }
    // A getter that returns no value leaves the property out of the text.
    if (auto v = p.get(ctx)) out += indent + prefix + p.name + " = " + Format(*v) + "\n";
  }
}

// Properties come before children, and each level adds two blanks. The indentation is for people
// only, as Parse trims every line.
void WriteObject(TComponent& c, const std::string& indent, const TStreamContext& ctx,
                 std::string& out) {
  out += indent + "object " + c.Name() + ": " + c.ClassName() + "\n";
  WriteProps(c, "", indent + "  ", ctx, out);
  std::vector<TComponent*> children;
  c.GetChildren(children);
  for (TComponent* child : children) WriteObject(*child, indent + "  ", ctx, out);
  out += indent + "end\n";
}

// --- Parsing ------------------------------------------------------------------------

struct PropLine {
  // Kept so that a value refused long after parsing can still be reported at its line.
  int line;
  std::string name;
  TValue value;
};

// One object of the description. Children are held by value, so a finished Node owns its whole
// subtree and can be moved as one piece.
struct Node {
  int line = 0;
  std::string name, className;
  std::vector<PropLine> props;
  std::vector<Node> children;
};

[[noreturn]] void LineError(int line, const std::string& what) {
  throw EReadError("Form description line " + std::to_string(line) + ": " + what);
}

// The cast matters: passing a negative char to the character functions is undefined.
bool IsIdentStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool IsIdentChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Reads one value from the rest of a property line. pos_ only moves forward, and each parse
// function leaves it just after what it consumed. The text is only viewed, so it must outlive the
// parser.
class ValueParser {
 public:
  ValueParser(std::string_view s, int line) : s_(s), line_(line) {}

  TValue Parse() {
    TValue v = ParseValue();
    SkipBlanks();
    // A value must fill the line. In "12abc" the number ends after 12 and the rest is refused
    // here.
    if (pos_ != s_.size()) Error("unexpected text after the value");
    return v;
  }

 private:
  [[noreturn]] void Error(const std::string& what) { LineError(line_, what); }
  void SkipBlanks() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t')) ++pos_;
  }
  bool AtString() const { return pos_ < s_.size() && (s_[pos_] == '\'' || s_[pos_] == '#'); }

  std::string ParseIdent() {
    std::size_t start = pos_;
    while (pos_ < s_.size() && IsIdentChar(s_[pos_])) ++pos_;
    return std::string(s_.substr(start, pos_ - start));
  }

  std::string ParseString() {
    std::string out;
    // Quoted pieces and character codes that touch form one string: 'a'#10'b' gives a, a line feed
    // and b. A blank between them ends the string.
    while (AtString()) {
      if (s_[pos_] == '\'') {
        ++pos_;
        for (;;) {
          if (pos_ >= s_.size()) Error("unterminated string");
          char c = s_[pos_++];
          if (c == '\'') {
            // Two quotes in a row stand for one quote inside the text; a single one closes the
            // piece.
            if (pos_ < s_.size() && s_[pos_] == '\'') {
              out += '\'';
              ++pos_;
              continue;
            }
            break;
          }
          out += c;
        }
      } else {
        ++pos_;
        std::size_t start = pos_;
        while (pos_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[pos_]))) ++pos_;
        int code = -1;
        auto r = std::from_chars(s_.data() + start, s_.data() + pos_, code);
        // Refuses a # without digits, a number too large for int and a code above 255, since each
        // code becomes exactly one byte.
        if (start == pos_ || r.ec != std::errc() || code < 0 || code > 255)
          Error("a character code #0..#255 is expected");
        out += static_cast<char>(code);
      }
    }
    return out;
  }

  TValue ParseValue() {
    SkipBlanks();
    if (pos_ >= s_.size()) Error("a value is expected");
    TValue v;
    char c = s_[pos_];
    if (AtString()) {
      v.kind = TValue::Kind::String;
      v.text = ParseString();
    } else if (c == '-' || std::isdigit(static_cast<unsigned char>(c))) {
      // Steps over the sign or first digit at once. A lone "-" therefore reaches from_chars, which
      // rejects it, as it does a number that does not fit v.integer.
      std::size_t start = pos_++;
      while (pos_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[pos_]))) ++pos_;
      auto r = std::from_chars(s_.data() + start, s_.data() + pos_, v.integer);
      if (r.ec != std::errc() || r.ptr != s_.data() + pos_) Error("malformed number");
      v.kind = TValue::Kind::Integer;
    } else if (IsIdentStart(c)) {
      // The identifier is not interpreted here; its meaning is left to the property it is set on.
      v.kind = TValue::Kind::Ident;
      v.text = ParseIdent();
    } else if (c == '[') {
      ++pos_;
      v.kind = TValue::Kind::Set;
      SkipBlanks();
      // The empty set is settled before the loop, because the loop demands a member each time
      // round. That is also why "[a,]" is an error.
      if (pos_ < s_.size() && s_[pos_] == ']') {
        ++pos_;
        return v;
      }
      for (;;) {
        SkipBlanks();
        if (pos_ >= s_.size() || !IsIdentStart(s_[pos_])) Error("a set member is expected");
        v.items.push_back(ParseIdent());
        SkipBlanks();
        if (pos_ < s_.size() && s_[pos_] == ',') {
          ++pos_;
          continue;
        }
        if (pos_ < s_.size() && s_[pos_] == ']') {
          ++pos_;
          break;
        }
        Error("',' or ']' is expected in a set");
      }
    } else if (c == '(') {
      ++pos_;
      v.kind = TValue::Kind::List;
      // Items need no comma. "()" is an empty list, and a missing ")" is reported when the text
      // runs out.
      for (;;) {
        SkipBlanks();
        if (pos_ < s_.size() && s_[pos_] == ')') {
          ++pos_;
          break;
        }
        if (!AtString()) Error("a string or ')' is expected in a list");
        v.items.push_back(ParseString());
      }
    } else {
      Error("malformed value");
    }
    return v;
  }

  std::string_view s_;
  int line_;
  std::size_t pos_ = 0;
};

// Also removes a carriage return, so text with CR+LF line ends parses the same as text with LF.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Accepts identifiers joined by single dots. expectStart is true at the beginning and after each
// dot, so ".a", "a..b" and "a." all fail, and so does a part starting with a digit.
bool IsPropertyPath(std::string_view s) {
  if (s.empty()) return false;
  bool expectStart = true;
  for (char c : s) {
    if (c == '.') {
      if (expectStart) return false;
      expectStart = true;
    } else if (expectStart ? IsIdentStart(c) : IsIdentChar(c)) {
      expectStart = false;
    } else {
      return false;
    }
  }
  return !expectStart;
}

// "object Name: TClass" -> name, class.
bool ParseHeader(std::string_view line, Node& node) {
  // The keyword must be in lower case and followed by a blank. The first colon divides name from
  // class; a second one would land in the class name and fail the identifier test.
  if (line.substr(0, 7) != "object ") return false;
  std::string_view rest = Trim(line.substr(7));
  auto colon = rest.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view name = Trim(rest.substr(0, colon)), cls = Trim(rest.substr(colon + 1));
  auto ident = [](std::string_view s) {
    return !s.empty() && IsIdentStart(s[0]) && std::all_of(s.begin(), s.end(), IsIdentChar);
  };
  if (!ident(name) || !ident(cls)) return false;
  node.name = name;
  node.className = cls;
  return true;
}

Node Parse(std::string_view text) {
  // Holds the objects still open, innermost last. "end" moves the finished one into its parent, or
  // into root when it was the outermost.
  std::vector<Node> stack;
  std::optional<Node> root;
  int lineNo = 0, lastContent = 0;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::string_view raw =
        text.substr(pos, nl == std::string_view::npos ? text.size() - pos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    ++lineNo;
    std::string_view line = Trim(raw);
    if (line.empty() || line.substr(0, 2) == "//") continue;
    // Remembered so that a missing "end" is reported at the last line with content and not at
    // trailing blank lines.
    lastContent = lineNo;
    if (root) LineError(lineNo, "text after the end of the outer object");
    if (line.substr(0, 7) == "object ") {
      Node node;
      node.line = lineNo;
      if (!ParseHeader(line, node))
        LineError(lineNo, "malformed object header, 'object Name: TClass' expected");
      // Refused here, before the tree exists: checking, applying and even
      // freeing it recurse once per level.
      if (stack.size() >= static_cast<std::size_t>(kMaxObjectNesting))
        LineError(lineNo,
                  "objects are nested more than " + std::to_string(kMaxObjectNesting) + " deep");
      stack.push_back(std::move(node));
      continue;
    }
    if (line == "end") {
      if (stack.empty()) LineError(lineNo, "'end' without an object");
      Node done = std::move(stack.back());
      stack.pop_back();
      if (stack.empty()) root = std::move(done);
      else stack.back().children.push_back(std::move(done));
      continue;
    }
    if (stack.empty()) LineError(lineNo, "'object Name: TClass' expected");
    // The first "=" divides the line, so a string value may contain more of them.
    auto eq = line.find('=');
    if (eq == std::string_view::npos) LineError(lineNo, "'Property = value' expected");
    std::string_view name = Trim(line.substr(0, eq));
    if (!IsPropertyPath(name)) LineError(lineNo, "malformed property name");
    PropLine p{lineNo, std::string(name), ValueParser(line.substr(eq + 1), lineNo).Parse()};
    // The property goes to the innermost open object, even when it stands after a child. Apply
    // sets it before making the children all the same.
    stack.back().props.push_back(std::move(p));
  }
  if (!stack.empty()) LineError(lastContent, "'end' expected before the end of the text");
  if (!root) LineError(lineNo, "the description is empty");
  return std::move(*root);
}

// --- Applying ---------------------------------------------------------------------------

// Finds the property a dotted path names among props, looking into class
// properties.
std::optional<TPropInfo> FindProp(const std::vector<TPropInfo>& props, std::string_view path) {
  auto dot = path.find('.');
  // Without a dot, substr takes the whole path as the head.
  std::string_view head = path.substr(0, dot);
  for (const auto& p : props) {
    if (!SameText(p.name, head)) continue;
    if (dot == std::string_view::npos) {
      if (p.sub) return std::nullopt;  // a class property takes no value of its own
      return p;
    }
    if (!p.sub) return std::nullopt;
    // The inner list lives only for this call, so the result is returned as a copy and not as a
    // pointer into it.
    std::vector<TPropInfo> inner;
    p.sub->GetProperties(inner);
    return FindProp(inner, path.substr(dot + 1));
  }
  return std::nullopt;
}

// Serves both passes: with apply false the values are only checked, with true they are set. Every
// property line must name a known property of obj.
void ApplyProps(TComponent& obj, const Node& node, const TStreamContext& ctx, bool apply) {
  if (node.props.empty()) return;
  // Gathered once for all the object's lines: a property list is costly to
  // build, and an object may have many lines.
  std::vector<TPropInfo> props;
  props.reserve(32);
  obj.GetProperties(props);
  for (const auto& line : node.props) {
    auto p = FindProp(props, line.name);
    if (!p) LineError(line.line, "unknown property '" + line.name + "' of " + obj.ClassName());
    try {
      p->set(line.value, ctx, apply);
    } catch (const EReadError& e) {
      LineError(line.line, line.name + ": " + e.Message());
    }
  }
}

TComponentFactory* FindFactory(const std::string& cls) {
  auto& f = Factories();
  // The class name must match exactly here, whereas ReadComponent compares the root's class
  // through SameText.
  auto it = f.find(cls);
  return it == f.end() ? nullptr : &it->second;
}

// A child of the description, owned by `owner`: the root's own when the root
// makes its class itself (TComponent::MakeChild), else the registered
// class's; an unknown class is refused at its line.
TComponent* NewChild(const TStreamContext& ctx, const Node& child, TComponent* owner) {
  // The root is asked first, so its own answer wins over a registered class of the same name.
  // Check passes a null owner and Apply passes the root.
  if (TComponent* c = ctx.root->MakeChild(child.className, owner)) return c;
  TComponentFactory* factory = FindFactory(child.className);
  if (!factory) LineError(child.line, "unknown class " + child.className);
  return (*factory)(owner);
}

[[noreturn]] void NameTaken(int line, const std::string& name) {
  LineError(line, "A component named " + name + " already exists");
}

// names: the folded names of the children checked so far, at any depth;
// every child is owned by the root, so they share one name space with the
// components the root already owns.
void Check(TComponent& obj, const Node& node, const TStreamContext& ctx,
           std::unordered_set<std::string>& names) {
  ApplyProps(obj, node, ctx, false);
  for (const auto& child : node.children) {
    // A throwaway object of the real class is needed because only it knows its properties. Having
    // no owner, it is freed by the unique_ptr at the end of the round, once its own children are
    // checked.
    std::unique_ptr<TComponent> scratch(NewChild(ctx, child, nullptr));
    // The first test finds clashes with components the root already owns, the second finds a name
    // used twice within the description.
    if (ctx.root->FindComponent(child.name) || !names.insert(FoldName(child.name)).second)
      NameTaken(child.line, child.name);
    Check(*scratch, child, ctx, names);
  }
}

void Apply(TComponent& obj, const Node& node, const TStreamContext& ctx,
           std::vector<TComponent*>& loaded) {
  ApplyProps(obj, node, ctx, true);
  // Entered before its children, so Loaded later reaches a parent before what it contains.
  loaded.push_back(&obj);
  for (const auto& child : node.children) {
    // The root owns the child at any depth; its place under obj comes from ReadChild below.
    TComponent* c = NewChild(ctx, child, ctx.root);
    try {
      c->SetName(child.name);  // checked already; kept for what cannot be foreseen
    } catch (const Exception& e) {
      // The child has not been handed to obj yet, so it is deleted here before the error is passed
      // on with its line.
      delete c;
      LineError(child.line, e.Message());
    }
    // Joins the child to its parent before its properties are set, so setters can already rely on
    // the parent.
    obj.ReadChild(c);
    Apply(*c, child, ctx, loaded);
  }
}

}  // namespace

// --- Entry points -------------------------------------------------------------------------------

void RegisterComponentClass(const std::string& className, TComponentFactory factory) {
  // Registering a name again replaces the earlier factory.
  Factories()[className] = std::move(factory);
}

std::string WriteComponent(TComponent& component) {
  // The component written is also the root of the context that every getter receives.
  TStreamContext ctx{&component};
  std::string out;
  WriteObject(component, "", ctx, out);
  return out;
}

void ReadComponent(TComponent& root, std::string_view text) {
  Node node = Parse(text);
  // The root exists already and is filled in, not created, so the description has to be for its
  // class.
  if (!SameText(node.className, root.ClassName()))
    LineError(node.line, "the description is of " + node.className + ", not " + root.ClassName());
  TStreamContext ctx{&root};
  // A new name for the root must be free among its owner's components. A root without an owner has
  // no such neighbours and skips the test.
  if (root.Name() != node.name && root.Owner()) {
    TComponent* holder = root.Owner()->FindComponent(node.name);
    if (holder && holder != &root) NameTaken(node.line, node.name);
  }
  std::unordered_set<std::string> names;
  // Must come before the renaming and Apply: a wrong value, class or name anywhere in the text is
  // thrown here, before children are added to the root.
  Check(root, node, ctx, names);
  if (root.Name() != node.name) root.SetName(node.name);
  std::vector<TComponent*> loaded;
  Apply(root, node, ctx, loaded);
  // Waits until the whole tree is built, so a component can find the others when its Loaded runs.
  for (TComponent* c : loaded) c->Loaded();
}

}  // namespace zyvarn
