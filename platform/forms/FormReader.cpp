/*
 * Turns the text of a form description into live components in two passes. A recursive parser
 * builds a tree of object and property nodes; ReadForm then walks that tree, creating each
 * component through the class registry, giving it its parent, binding it to the form's member and
 * applying its settings before its children are read. Settings that refer to other components can
 * leave a fixup in the shared context. The fixups run once the whole tree exists, and Loaded() is
 * called only after them. Bad input raises EReadError.
 */
#include "FormReader.h"

#include <strings.h>

#include <cctype>

#include "Controls.h"
#include "Forms.h"
#include "Graphics.h"

void RegisterStandardClasses();  // StandardClasses.cpp

// ---- values ---------------------------------------------------------------

int TValue::AsInt() const {
  // No kind is converted into another: the quoted string '12' raises here.
  if (kind != Kind::Integer) throw EReadError("Integer value expected");
  return static_cast<int>(integer);
}

bool TValue::AsBool() const {
  if (kind == Kind::Ident && strcasecmp(text.c_str(), "True") == 0) return true;
  if (kind == Kind::Ident && strcasecmp(text.c_str(), "False") == 0) return false;
  throw EReadError("True or False expected");
}

const std::string& TValue::AsString() const {
  if (kind != Kind::String) throw EReadError("String value expected");
  return text;
}

const std::string& TValue::AsIdent() const {
  if (kind != Kind::Ident) throw EReadError("Identifier expected");
  return text;
}

// ---- parser ---------------------------------------------------------------

namespace {

// Reads forward through the text. line_ is raised only in SkipSpace, which is enough because names
// and numbers cannot contain a line break and a string that meets one raises.
class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  TObjectNode ParseRoot() {
    TObjectNode root = ParseObject();
    SkipSpace();
    if (pos_ < text_.size()) Fail("Text after the final end");
    return root;
  }

 private:
  [[noreturn]] void Fail(const std::string& what) const {
    throw EReadError("Form description, line " + std::to_string(line_) + ": " + what);
  }

  void SkipSpace() {
    while (pos_ < text_.size()) {
      char c = text_[pos_];
      if (c == '\n') ++line_, ++pos_;
      else if (c == ' ' || c == '\t' || c == '\r') ++pos_;
      else if (c == '/' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '/') {
        while (pos_ < text_.size() && text_[pos_] != '\n') ++pos_;
      } else break;
    }
  }

  static bool IdentChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

  // A dot is accepted after the first character, so Font.Height is read as one property name.
  std::string Ident() {
    SkipSpace();
    size_t start = pos_;
    while (pos_ < text_.size() && (IdentChar(text_[pos_]) || (pos_ > start && text_[pos_] == '.'))) ++pos_;
    if (pos_ == start || std::isdigit(static_cast<unsigned char>(text_[start]))) Fail("Name expected");
    return std::string(text_.substr(start, pos_ - start));
  }

  void Expect(char c) {
    SkipSpace();
    if (pos_ >= text_.size() || text_[pos_] != c) Fail(std::string("'") + c + "' expected");
    ++pos_;
  }

  // Skips white space but does not consume the word. It must match as a whole and in the same
  // case: a property named endColor is not taken for "end".
  bool PeekWord(const char* word) {
    SkipSpace();
    size_t n = std::char_traits<char>::length(word);
    return text_.substr(pos_, n) == word && (pos_ + n == text_.size() || !IdentChar(text_[pos_ + n]));
  }

  TObjectNode ParseObject() {
    TObjectNode node;
    SkipSpace();
    node.line = line_;
    if (!PeekWord("object")) Fail("'object' expected");
    pos_ += 6;
    node.name = Ident();
    Expect(':');
    node.className = Ident();
    for (;;) {
      SkipSpace();
      if (pos_ >= text_.size()) Fail("'end' expected");
      // Both keywords are tested before a property is read, because Ident() would accept them as
      // property names.
      if (PeekWord("end")) {
        pos_ += 3;
        return node;
      }
      if (PeekWord("object")) {
        node.children.push_back(ParseObject());
        continue;
      }
      TPropertyNode property;
      property.line = line_;
      property.name = Ident();
      Expect('=');
      property.value = Value();
      // Settings and nested objects go into separate lists, so a setting written after a nested
      // object is still applied before that object is created.
      node.properties.push_back(std::move(property));
    }
  }

  // The first character decides the kind: a quote or # starts a string, a sign or digit a number,
  // [ a set, and everything else must be a name.
  TValue Value() {
    SkipSpace();
    if (pos_ >= text_.size()) Fail("Value expected");
    char c = text_[pos_];
    TValue v;
    if (c == '\'' || c == '#') {
      v.kind = TValue::Kind::String;
      v.text = String();
    } else if (c == '-' || c == '+' || std::isdigit(static_cast<unsigned char>(c))) {
      v.kind = TValue::Kind::Integer;
      v.integer = Integer();
    } else if (c == '[') {
      v.kind = TValue::Kind::Set;
      ++pos_;
      SkipSpace();
      // The empty set needs its own test, since the loop below starts by requiring a name. For the
      // same reason [fsBold,] raises.
      if (pos_ < text_.size() && text_[pos_] == ']') {
        ++pos_;
        return v;
      }
      for (;;) {
        v.set.push_back(Ident());
        SkipSpace();
        if (pos_ < text_.size() && text_[pos_] == ',') {
          ++pos_;
          continue;
        }
        Expect(']');
        break;
      }
    } else {
      v.kind = TValue::Kind::Ident;
      v.text = Ident();
    }
    return v;
  }

  long long Integer() {
    size_t start = pos_;
    if (text_[pos_] == '-' || text_[pos_] == '+') ++pos_;
    size_t digits = pos_;
    while (pos_ < text_.size() && std::isdigit(static_cast<unsigned char>(text_[pos_]))) ++pos_;
    // Twelve digits always fit a long long, so std::stoll cannot raise its own out-of-range
    // exception, which ApplyProperties and other handlers of EReadError would not catch.
    if (pos_ == digits || pos_ - digits > 12) Fail("Number expected");
    return std::stoll(std::string(text_.substr(start, pos_ - start)));
  }

  // 'text' pieces and #code characters, joined: 'a'#13#10'b'.
  std::string String() {
    std::string out;
    // Pieces join only when they touch; a space ends the value. 'a'#13#10'b' gives four bytes: a,
    // 13, 10, b.
    while (pos_ < text_.size()) {
      char c = text_[pos_];
      if (c == '\'') {
        ++pos_;
        for (;;) {
          if (pos_ >= text_.size() || text_[pos_] == '\n') Fail("Unterminated string");
          // A doubled quote stands for one quote in the text: 'it''s' gives it's, and '''' gives a
          // single quote.
          if (text_[pos_] == '\'') {
            if (pos_ + 1 < text_.size() && text_[pos_ + 1] == '\'') {
              out += '\'';
              pos_ += 2;
              continue;
            }
            ++pos_;
            break;
          }
          out += text_[pos_++];
        }
      } else if (c == '#') {
        ++pos_;
        size_t start = pos_;
        while (pos_ < text_.size() && std::isdigit(static_cast<unsigned char>(text_[pos_]))) ++pos_;
        // Three digits at most keep std::stoi in range; the test below then limits the code to one
        // byte.
        if (pos_ == start || pos_ - start > 3) Fail("Character code expected");
        int code = std::stoi(std::string(text_.substr(start, pos_ - start)));
        if (code > 255) Fail("Character code above 255");
        out += static_cast<char>(code);
      } else break;
    }
    return out;
  }

  std::string_view text_;
  size_t pos_ = 0;
  int line_ = 1;
};

std::map<std::string, TComponentClass>& Registry() {
  // Created at the first call, so classes can be registered even from the initialisers of other
  // files' static objects.
  static std::map<std::string, TComponentClass> registry;
  return registry;
}

}  // namespace

TObjectNode ParseFormDescription(std::string_view text) { return Parser(text).ParseRoot(); }

// ---- bindings, context, registry -------------------------------------------

std::string TFormBindings::Key(const std::string& name) {
  std::string key = name;
  for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return key;
}

void TFormBindings::BindField(const std::string& name, TComponent* component) const {
  auto it = fields_.find(Key(name));
  // A component without a member in the form is fine; only a member of an unfitting type raises. A
  // missing handler, in contrast, raises in Method().
  if (it == fields_.end()) return;
  if (!it->second(component)) throw EReadError("Member " + name + " does not fit its component's class");
}

const std::any& TFormBindings::Method(const std::string& name) const {
  auto it = methods_.find(Key(name));
  if (it == methods_.end()) throw EReadError("Handler " + name + " not found");
  return it->second;
}

TComponent* TReadContext::Find(const std::string& name) const {
  // The form is tested by its own name first, so a setting can refer to the form as well as to its
  // components.
  if (strcasecmp(name.c_str(), root_->Name().c_str()) == 0) return root_;
  return root_->FindComponent(name);
}

void TReadContext::ResolveReferences() {
  for (auto& fixup : fixups_) fixup();
  fixups_.clear();
}

void RegisterComponentClass(const std::string& className, TComponentClass info) {
  Registry()[className] = std::move(info);
}

const TComponentClass* FindComponentClass(const std::string& className) {
  // Runs once, at the first lookup. RegisterStandardClasses must not look up a class itself,
  // because entering this initialisation again is undefined behaviour.
  static bool standard = (RegisterStandardClasses(), true);
  (void)standard;
  auto it = Registry().find(className);
  // The pointer stays valid when further classes are registered, as map entries do not move.
  return it == Registry().end() ? nullptr : &it->second;
}

// The prefix must include the dot: "Font." leaves "Height" of "Font.Height". False means the name
// is not a font setting, so the caller can try it elsewhere or report it; a known setting with a
// bad value raises.
bool ReadFontProperty(TFont& font, const std::string& prefix, const std::string& name, const TValue& value) {
  if (name.compare(0, prefix.size(), prefix) != 0) return false;
  std::string part = name.substr(prefix.size());
  if (part == "Name") font.SetName(value.AsString());
  else if (part == "Height") font.SetHeight(value.AsInt());
  else if (part == "Color") {
    TColor c;
    if (!IdentToColor(value.AsIdent(), &c)) throw EReadError("Unknown colour " + value.AsIdent());
    font.SetColor(c);
  } else if (part == "Charset") {
    if (value.kind == TValue::Kind::Integer) font.SetCharset(value.AsInt());
    else if (value.AsIdent() == "DEFAULT_CHARSET") font.SetCharset(1);
    else if (value.AsIdent() == "ANSI_CHARSET") font.SetCharset(0);
    else if (value.AsIdent() == "GB2312_CHARSET") font.SetCharset(134);
    else throw EReadError("Unknown character set " + value.AsIdent());
  } else if (part == "Style") {
    if (value.kind != TValue::Kind::Set) throw EReadError("Font style needs a set");
    unsigned style = 0;
    for (const std::string& s : value.set) {
      if (s == "fsBold") style |= fsBold;
      else if (s == "fsItalic") style |= fsItalic;
      else if (s == "fsUnderline") style |= fsUnderline;
      else if (s == "fsStrikeOut") style |= fsStrikeOut;
      else throw EReadError("Unknown font style " + s);
    }
    // Set only after every name was recognised, so an unknown one leaves the old style. An empty
    // set clears all styles.
    font.SetStyle(style);
  } else return false;
  return true;
}

// ---- reading a form ---------------------------------------------------------

namespace {

void ApplyProperties(TComponent* component, const TObjectNode& node, const TComponentClass* cls,
                     TReadContext& context, const std::string& path) {
  for (const TPropertyNode& p : node.properties) {
    try {
      // A null cls stands for the form itself, which ReadForm passes without a registry entry;
      // only then is the cast to TControl used.
      bool known = cls != nullptr ? cls->readProperty(component, p.name, p.value, context)
                                  : static_cast<TControl*>(component)->ReadProperty(p.name, p.value, context);
      // Raised inside the try, so that this error too gets the component's path and the line added
      // below.
      if (!known) throw EReadError("Unknown setting");
    } catch (const EReadError& e) {
      throw EReadError("Error reading " + path + "." + p.name + " (line " + std::to_string(p.line) +
                       "): " + e.Message());
    }
  }
}

void ReadChildren(TForm* form, TComponent* parent, const TObjectNode& node, const TFormBindings& bindings,
                  TReadContext& context, std::vector<TComponent*>* created) {
  for (const TObjectNode& child : node.children) {
    const TComponentClass* cls = FindComponentClass(child.className);
    if (cls == nullptr)
      throw EReadError("Error reading " + form->Name() + "." + child.name + " (line " +
                       std::to_string(child.line) + "): class " + child.className + " not found");
    if (form->FindComponent(child.name) != nullptr)
      throw EReadError("A component named " + child.name + " already exists");
    // Nested components are also created with the form, not with their parent object, so the name
    // test above covers all levels.
    TComponent* component = cls->create(form);
    component->SetName(child.name);
    created->push_back(component);
    if (auto* control = dynamic_cast<TControl*>(component)) {
      // The parent is set before the settings are applied. A component that is no control, or
      // whose parent object is no TWinControl, gets none.
      if (auto* parentControl = dynamic_cast<TWinControl*>(parent)) control->SetParent(parentControl);
    }
    bindings.BindField(child.name, component);
    ApplyProperties(component, child, cls, context, form->Name() + "." + child.name);
    ReadChildren(form, component, child, bindings, context, created);
  }
}

}  // namespace

void ReadForm(TForm* form, const TObjectNode& root, const TFormBindings& bindings) {
  form->SetName(root.name);
  TReadContext context(form, &bindings);
  ApplyProperties(form, root, nullptr, context, root.name);
  std::vector<TComponent*> created;
  ReadChildren(form, form, root, bindings, context, &created);
  // Resolved before the first Loaded(), so that Loaded() finds the references in place. Components
  // follow in creation order, parents before their children, and the form comes last.
  context.ResolveReferences();
  for (TComponent* c : created) c->Loaded();
  form->Loaded();
}
