// The event types handlers are bound to. A handler is a bound method of the
// form (see TFormBindings); an empty function means no handler.
#pragma once

#include <functional>

class TObject;
class TColumn;

using TNotifyEvent = std::function<void(TObject* Sender)>;
using TDBGridClickEvent = std::function<void(TColumn* Column)>;
