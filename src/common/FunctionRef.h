// qx::FunctionRef<R(Args...)>: a reference to a callable for the length of one call. It owns
// nothing and allocates nothing; a parameter of this type takes a lambda as std::function
// would, for one indirect call and no set-up. Never keep one beyond the call that got it.
#pragma once
#include <type_traits>
#include <utility>

namespace qx {

template <class Signature>
class FunctionRef;

template <class R, class... Args>
class FunctionRef<R(Args...)> {
public:
    template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, FunctionRef> &&
                                                 std::is_invocable_r_v<R, F&, Args...>>>
    FunctionRef(F&& f) noexcept   // NOLINT: converts as std::function does
        : m_Object(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
          m_Call([](void* object, Args... args) -> R {
              return (*static_cast<std::remove_reference_t<F>*>(object))(std::forward<Args>(args)...);
          }) {}

    R operator()(Args... args) const { return m_Call(m_Object, std::forward<Args>(args)...); }

private:
    void* m_Object;
    R (*m_Call)(void*, Args...);
};

} // namespace qx
