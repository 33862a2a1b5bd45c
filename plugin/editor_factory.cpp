#include "editor_factory.h"

#include "tessaril/action_item.h"

#include <map>
#include <mutex>
#include <typeinfo>

namespace plugin {

namespace {

struct Registry {
    std::mutex lock;
    std::map<std::type_index, EditorFactory::Make> makers;
};

// Built on first use: the editors register from their library's static
// set-up, whose order against this file's is not fixed.
Registry &registry()
{
    static Registry r;
    return r;
}

} // namespace

void EditorFactory::add(std::type_index actionClass, Make make)
{
    Registry &r = registry();
    const std::lock_guard<std::mutex> guard(r.lock);
    r.makers[actionClass] = make;
}

UpdateClassWidget *EditorFactory::create(ActionItem *action, QWidget *parent)
{
    if (!action)
        return nullptr;
    Registry &r = registry();
    Make make = nullptr;
    {
        const std::lock_guard<std::mutex> guard(r.lock);
        const auto it = r.makers.find(std::type_index(typeid(*action)));
        if (it != r.makers.end())
            make = it->second;
    }
    return make ? make(parent, action) : nullptr;
}

} // namespace plugin
