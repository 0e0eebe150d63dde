// The form description: a text resource that declares a window's settings,
// its components in creation order, their settings, the references between
// them and the event bindings by handler name. This reader parses it and
// builds the components on a form.
//
// Syntax (one item per line, strings in single quotes in the program's code
// page, '' for a quote inside, #nnn for a character code):
//
//   object Form1: TForm1
//     Caption = 'Renumero'
//     BorderIcons = [biSystemMenu, biMinimize]
//     Font.Height = -11
//     object Button1: TButton
//       OnClick = Button1Click
//     end
//   end
//
// Components are created through a class registry by class name; references
// to other components are resolved after every component exists; handlers
// are looked up by name among those the form exposes. An unknown class,
// setting, handler or reference is an EReadError. Single-threaded.
#pragma once

#include <any>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "Classes.h"
#include "Events.h"

class TForm;

class EReadError : public Exception {
 public:
  using Exception::Exception;
};

struct TValue {
  enum class Kind { Integer, String, Ident, Set };
  Kind kind = Kind::Integer;
  long long integer = 0;
  std::string text;  // String: code page bytes; Ident: the identifier
  std::vector<std::string> set;

  // Conversions that raise EReadError on a mismatch.
  int AsInt() const;
  bool AsBool() const;
  const std::string& AsString() const;
  const std::string& AsIdent() const;
};

struct TPropertyNode {
  std::string name;  // may be dotted: Font.Height
  TValue value;
  int line = 0;
};

struct TObjectNode {
  std::string name;
  std::string className;
  std::vector<TPropertyNode> properties;
  std::vector<TObjectNode> children;
  int line = 0;
};

// Parses a form description. Raises EReadError with the line on bad syntax.
TObjectNode ParseFormDescription(std::string_view text);

// The members and handlers a form class exposes by name.
class TFormBindings {
 public:
  template <class T>
  void Field(const std::string& name, T** slot) {
    fields_[Key(name)] = [slot](TComponent* c) {
      auto* typed = dynamic_cast<T*>(c);
      if (typed == nullptr) return false;
      *slot = typed;
      return true;
    };
  }
  template <class F, class... Args>
  void Method(const std::string& name, F* self, void (F::*method)(Args...)) {
    methods_[Key(name)] = std::function<void(Args...)>(
        [self, method](Args... args) { (self->*method)(args...); });
  }

  // Stores the component in the member of that name, if there is one.
  // Raises EReadError when the member's type does not fit.
  void BindField(const std::string& name, TComponent* component) const;
  // The handler of that name as the event type E; raises EReadError when
  // there is none or it takes other arguments.
  template <class E>
  E FindMethod(const std::string& name) const {
    const std::any& m = Method(name);
    if (const E* e = std::any_cast<E>(&m)) return *e;
    throw EReadError("Handler " + name + " does not fit the event");
  }

 private:
  static std::string Key(const std::string& name);
  const std::any& Method(const std::string& name) const;
  std::map<std::string, std::function<bool(TComponent*)>> fields_;
  std::map<std::string, std::any> methods_;
};

// What a component's settings reader may ask while a description is read.
class TReadContext {
 public:
  TReadContext(TForm* root, const TFormBindings* bindings) : root_(root), bindings_(bindings) {}

  TForm* Root() const { return root_; }
  template <class E>
  E Handler(const TValue& value) const {
    return bindings_->FindMethod<E>(value.AsIdent());
  }
  // Runs resolve with the component named by value once every component
  // exists; the component must be of type T.
  template <class T>
  void Reference(const TValue& value, std::function<void(T*)> resolve) {
    std::string name = value.AsIdent();
    fixups_.push_back([this, name, resolve] {
      T* target = dynamic_cast<T*>(Find(name));
      if (target == nullptr) throw EReadError("Reference to unknown component " + name);
      resolve(target);
    });
  }
  void ResolveReferences();

 private:
  TComponent* Find(const std::string& name) const;
  TForm* root_;
  const TFormBindings* bindings_;
  std::vector<std::function<void()>> fixups_;
};

// How the reader creates a component class and applies its settings.
struct TComponentClass {
  std::function<TComponent*(TComponent* owner)> create;
  // Returns false for a setting the class does not have.
  std::function<bool(TComponent*, const std::string&, const TValue&, TReadContext&)> readProperty;
};

void RegisterComponentClass(const std::string& className, TComponentClass info);
const TComponentClass* FindComponentClass(const std::string& className);

class TFont;
// Applies prefix + "Name"/"Height"/"Color"/"Charset"/"Style" settings to a
// font; false when name is none of them.
bool ReadFontProperty(TFont& font, const std::string& prefix, const std::string& name,
                      const TValue& value);

// Reads a parsed description into the form: its settings, then each child
// component in order, then references, then Loaded() on every component.
void ReadForm(TForm* form, const TObjectNode& root, const TFormBindings& bindings);
