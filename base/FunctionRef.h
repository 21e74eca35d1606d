#pragma once

#include <memory>
#include <type_traits>
#include <utility>

namespace base {

template <typename Signature>
class FunctionRef;

// A callable passed down for the length of one call, without a copy of it: it never allocates,
// so it can be handed over where an exception must not arise (a destructor, a path that runs with
// no memory left). The callable must outlive the call it is passed to; it is never stored.
template <typename Result, typename... Args>
class FunctionRef<Result(Args...)> {
public:
    template <typename Callable,
              typename = std::enable_if_t<!std::is_same_v<std::decay_t<Callable>, FunctionRef>>>
    // Implicit, as it stands for a parameter type.
    FunctionRef(Callable&& callable) noexcept
        : m_callable(const_cast<void*>(static_cast<const void*>(std::addressof(callable)))),
          m_call([](void* callable, Args... args) -> Result {
              return (*static_cast<std::remove_reference_t<Callable>*>(callable))(
                  std::forward<Args>(args)...);
          }) {}

    Result operator()(Args... args) const {
        return m_call(m_callable, std::forward<Args>(args)...);
    }

private:
    void* m_callable;
    Result (*m_call)(void*, Args...);
};

}  // namespace base
