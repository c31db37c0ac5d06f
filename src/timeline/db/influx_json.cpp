/*
 * Turns the JSON text of a query answer into a Response in two passes. TreeBuilder receives the
 * parser's events and assembles a Node tree in which scalars are held as text; Decoder then walks
 * that tree from answer to results, series and rows, checking the JSON type at each step. Both
 * passes report failure through an error string that ends up in the returned error, and the
 * decoder runs only after the whole body has parsed. An error the server reports inside its answer
 * is data, not a decode failure, and comes back in the Response.
 */
#include "timeline/db/influx_json.hpp"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cstdint>
#include <string>
#include <vector>

#include "base/gofmt.hpp"

namespace timeline::db {
namespace {

// A JSON tree that keeps the text of numbers; nlohmann's own tree converts them.
struct Node {
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };
  Kind kind = Kind::kNull;
  // Empty for null as well as for containers; the decoder relies on that when it takes a null
  // column name as an empty one.
  std::string text;               // bool, number or string
  std::vector<std::string> keys;  // object keys, parallel to items
  std::vector<Node> items;        // array elements or object values

  static Node Scalar(Kind kind, std::string text) {
    Node n;
    n.kind = kind;
    n.text = std::move(text);
    return n;
  }
};

const char* KindName(Node::Kind k) {
  switch (k) {
    case Node::Kind::kNull:
      return "null";
    case Node::Kind::kBool:
      return "bool";
    case Node::Kind::kNumber:
      return "number";
    case Node::Kind::kString:
      return "string";
    case Node::Kind::kArray:
      return "array";
    case Node::Kind::kObject:
      return "object";
  }
  return "?";
}

// Builds the tree without recursion; the depth cap keeps the tree's destructor, which does
// recurse, from exhausting the stack on hostile input.
class TreeBuilder : public nlohmann::json_sax<nlohmann::json> {
 public:
  // Counts the containers open at once: 64 nested arrays are accepted, the 65th fails the parse.
  static constexpr std::size_t kMaxDepth = 64;

  bool null() override { return Leaf(Node{}); }
  bool boolean(bool v) override {
    return Leaf(Node::Scalar(Node::Kind::kBool, v ? "true" : "false"));
  }
  bool number_integer(number_integer_t v) override {
    return Leaf(Node::Scalar(Node::Kind::kNumber, std::to_string(v)));
  }
  bool number_unsigned(number_unsigned_t v) override {
    return Leaf(Node::Scalar(Node::Kind::kNumber, std::to_string(v)));
  }
  // Uses the token's text rather than the converted double, so 1.10 stays "1.10". An integer too
  // large for 64 bits also arrives here and keeps its digits.
  bool number_float(number_float_t, const string_t& text) override {
    return Leaf(Node::Scalar(Node::Kind::kNumber, text));
  }
  bool string(string_t& v) override {
    return Leaf(Node::Scalar(Node::Kind::kString, std::move(v)));
  }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return Open(Node::Kind::kObject); }
  // The parser reports a key just before its value, so the top of the stack is the object being
  // filled. Leaf later appends the value to items, which keeps both vectors aligned; duplicate
  // keys are all kept.
  bool key(string_t& k) override {
    stack_.back().keys.push_back(std::move(k));
    return true;
  }
  bool end_object() override { return Close(); }
  bool start_array(std::size_t) override { return Open(Node::Kind::kArray); }
  bool end_array() override { return Close(); }
  // Returning false makes sax_parse return false, with the message left for ParseResponse.
  bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception& ex) override {
    error_ = ex.what();
    return false;
  }

  // Holds the parsed document only after sax_parse has succeeded.
  Node& root() { return root_; }
  const std::string& error() const { return error_; }

 private:
  bool Open(Node::Kind kind) {
    if (stack_.size() >= kMaxDepth) {
      error_ = "nesting too deep";
      return false;
    }
    Node n;
    n.kind = kind;
    stack_.push_back(std::move(n));
    return true;
  }
  // A finished container is taken off the stack before being attached, so Leaf sees its parent on
  // top. For {"a":[1]}, the array's end moves it into the object's items, and the object's end
  // finds the stack empty and makes the object the root.
  bool Close() {
    Node n = std::move(stack_.back());
    stack_.pop_back();
    return Leaf(std::move(n));
  }
  bool Leaf(Node n) {
    if (stack_.empty()) {
      root_ = std::move(n);
    } else {
      stack_.back().items.push_back(std::move(n));
    }
    return true;
  }

  std::vector<Node> stack_;
  Node root_;
  std::string error_;
};

// Folds ASCII letters only; other bytes must match exactly.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Maps the tree onto the answer's records; the first type mismatch ends the decode.
class Decoder {
 public:
  const std::string& error() const { return error_; }

  Response DecodeResponse(const Node& root) {
    Response response;
    // A null answer decodes to an empty Response without an error; other non-objects fail.
    if (root.kind == Node::Kind::kNull || !Expect(root, Node::Kind::kObject, "answer")) {
      return response;
    }
    if (const Node* results = Present(root, "results", Node::Kind::kArray)) {
      for (const Node& r : results->items) {
        if (!ok()) break;
        // A null element still takes its place, so later results keep their positions.
        response.results.push_back(r.kind == Node::Kind::kNull ? StatementResult{} : ResultOf(r));
      }
    }
    response.error = StringMember(root, "error");
    return response;
  }

 private:
  bool ok() const { return error_.empty(); }

  // Once an error is set this fails even for a matching kind. That keeps the first message and
  // makes later Present calls return null, so the decode winds down without further checks by the
  // callers.
  bool Expect(const Node& n, Node::Kind kind, std::string_view what) {
    if (!ok()) return false;
    if (n.kind == kind) return true;
    error_ = gofmt::Sprintf("cannot decode %s %s as %s", KindName(n.kind), what, KindName(kind));
    return false;
  }

  // The member for `name` when it is present, not null and of `kind`: an exact key match
  // wins, then the first match without regard to case. Absent and null leave the zero value.
  const Node* Present(const Node& object, std::string_view name, Node::Kind kind) {
    const Node* folded = nullptr;
    const Node* found = nullptr;
    for (std::size_t i = 0; i < object.keys.size() && !found; ++i) {
      if (object.keys[i] == name) found = &object.items[i];
      if (!folded && EqualFold(object.keys[i], name)) folded = &object.items[i];
    }
    // With "Error" and "error" both present, "error" is used whatever the order. An exact key
    // holding null still wins, so the member counts as absent even if a differently cased key has
    // a value.
    if (!found) found = folded;
    if (!found || found->kind == Node::Kind::kNull) return nullptr;
    return Expect(*found, kind, name) ? found : nullptr;
  }

  std::string StringMember(const Node& object, std::string_view name) {
    const Node* n = Present(object, name, Node::Kind::kString);
    return n ? n->text : std::string();
  }

  Value CellOf(const Node& n) {
    switch (n.kind) {
      case Node::Kind::kNull:
        return Value::Null();
      case Node::Kind::kBool:
        return Value{Value::Kind::kBool, n.text};
      case Node::Kind::kNumber:
        return Value::Number(n.text);
      case Node::Kind::kString:
        return Value::String(n.text);
      default:
        // The server's rows hold scalars only.
        if (ok()) error_ = gofmt::Sprintf("cannot decode %s as a row value", KindName(n.kind));
        return Value::Null();
    }
  }

  Series SeriesOf(const Node& n) {
    Series s;
    if (!Expect(n, Node::Kind::kObject, "series")) return s;
    s.name = StringMember(n, "name");
    if (const Node* tags = Present(n, "tags", Node::Kind::kObject)) {
      for (std::size_t i = 0; i < tags->keys.size(); ++i) {
        const Node& v = tags->items[i];
        if (v.kind == Node::Kind::kNull) continue;
        if (!Expect(v, Node::Kind::kString, "tag value")) break;
        // A repeated tag key overwrites the earlier value.
        s.tags[tags->keys[i]] = v.text;
      }
    }
    if (const Node* cols = Present(n, "columns", Node::Kind::kArray)) {
      for (const Node& c : cols->items) {
        // A null name becomes an empty column instead of being skipped, so the columns still line
        // up with the row cells.
        if (c.kind != Node::Kind::kNull && !Expect(c, Node::Kind::kString, "column")) break;
        s.columns.push_back(c.text);
      }
    }
    if (const Node* rows = Present(n, "values", Node::Kind::kArray)) {
      for (const Node& row : rows->items) {
        std::vector<Value> cells;
        // A null row is kept as a row without cells.
        if (row.kind != Node::Kind::kNull) {
          if (!Expect(row, Node::Kind::kArray, "row")) break;
          cells.reserve(row.items.size());
          for (const Node& cell : row.items) cells.push_back(CellOf(cell));
        }
        s.values.push_back(std::move(cells));
      }
    }
    if (const Node* partial = Present(n, "partial", Node::Kind::kBool)) {
      s.partial = partial->text == "true";
    }
    return s;
  }

  StatementResult ResultOf(const Node& n) {
    StatementResult r;
    if (!Expect(n, Node::Kind::kObject, "result")) return r;
    if (const Node* id = Present(n, "statement_id", Node::Kind::kNumber)) {
      const char* end = id->text.data() + id->text.size();
      auto [ptr, ec] = std::from_chars(id->text.data(), end, r.statement_id);
      // The number must be consumed to its last character and fit the field. Present has just
      // succeeded, so no earlier error can be overwritten here.
      if (ec != std::errc() || ptr != end) {
        error_ = gofmt::Sprintf("cannot decode number %s as statement_id", id->text);
      }
    }
    if (const Node* series = Present(n, "series", Node::Kind::kArray)) {
      for (const Node& s : series->items) {
        if (!ok()) break;
        r.series.push_back(s.kind == Node::Kind::kNull ? Series{} : SeriesOf(s));
      }
    }
    r.error = StringMember(n, "error");
    return r;
  }

  std::string error_;
};

}  // namespace

base::Result<Response> ParseResponse(std::string_view body) {
  TreeBuilder builder;
  // Parsing is strict: an empty body or text after the JSON value fails. When the depth cap stops
  // the parse, parse_error is not called and the message is the one set by Open.
  if (!nlohmann::json::sax_parse(body, &builder)) {
    return base::Error::New("unable to decode json: " + builder.error());
  }
  Decoder decoder;
  Response response = decoder.DecodeResponse(builder.root());
  // Decoding returns whatever was filled in before a mismatch, so the error has to be checked
  // before the response is handed out.
  if (!decoder.error().empty())
    return base::Error::New("unable to decode json: " + decoder.error());
  return response;
}

}  // namespace timeline::db
