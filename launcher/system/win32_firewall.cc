// Each wrapper owns one interface pointer and releases it once, in its destructor. Texts
// go to COM as BSTRs that are freed right after the call.
#include "launcher/system/win32_firewall.h"

#include <windows.h>
// The interface and class GUIDs of the firewall are defined here, in this file only.
#include <initguid.h>
#include <netfw.h>
#include <objbase.h>
#include <oleauto.h>

#include <utility>

namespace tarvolin {
namespace {

// An owned interface pointer.
template <class Interface>
class ComRef {
 public:
  ComRef() = default;
  explicit ComRef(Interface* pointer) : pointer_(pointer) {}
  // Null arises only from the default constructor or a null argument; Release is then skipped. The
  // constructor adds no reference of its own, so this Release gives back the one the COM call
  // handed out with the pointer.
  ~ComRef() {
    if (pointer_ != nullptr) pointer_->Release();
  }
  // A copied pointer would be released twice, once by each owner, without a second AddRef to pay
  // for it.
  ComRef(const ComRef&) = delete;
  ComRef& operator=(const ComRef&) = delete;

  Interface* get() const { return pointer_; }
  Interface* operator->() const { return pointer_; }

 private:
  Interface* pointer_ = nullptr;
};

// A BSTR copy of a text, freed with the object.
class Bstr {
 public:
  // The length is passed explicitly, so an embedded zero doesn't cut the text short. When the
  // allocation fails text_ is null, which the constructor can't report; users test get() before
  // they pass it on.
  explicit Bstr(const std::wstring& text)
      : text_(SysAllocStringLen(text.data(), static_cast<UINT>(text.size()))) {}
  // SysFreeString accepts null, so a failed allocation needs no check here.
  ~Bstr() { SysFreeString(text_); }
  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;
  BSTR get() const { return text_; }

 private:
  BSTR text_;
};

// Hands `pointer` to a new wrapper `Wrapper` in `*out` when `result` is a success. A success
// without an object counts as a failure, so that callers never meet an empty wrapper. On
// failure COM hands out no object, so there is nothing to release. Callers make the call
// first and pass its result: the pointer is read only after the call has filled it.
template <class Wrapper, class Base, class Interface>
FwResult Wrap(HRESULT result, Interface* pointer, std::unique_ptr<Base>* out) {
  // On both failure paths *out keeps whatever it held before the call.
  if (FAILED(result)) return result;
  if (pointer == nullptr) return E_POINTER;
  *out = std::make_unique<Wrapper>(pointer);
  // The original code is passed on instead of a plain S_OK, so a success such as S_FALSE still
  // reaches the caller.
  return result;
}

// `interface_id` must be the IID of Interface: the cast to void** hides the type, so the compiler
// can't catch a mismatch.
template <class Interface>
HRESULT CreateInProcess(const CLSID& class_id, const IID& interface_id, Interface** pointer) {
  return CoCreateInstance(class_id, nullptr, CLSCTX_INPROC_SERVER, interface_id,
                          reinterpret_cast<void**>(pointer));
}

FwResult ReadFlag(HRESULT result, VARIANT_BOOL value, bool* flag) {
  if (SUCCEEDED(result)) *flag = value != VARIANT_FALSE;
  return result;
}

// Any value other than kUdp maps to TCP, so a protocol added to FwProtocol later needs its own
// case here.
NET_FW_IP_PROTOCOL ToNative(FwProtocol protocol) {
  return protocol == FwProtocol::kUdp ? NET_FW_IP_PROTOCOL_UDP : NET_FW_IP_PROTOCOL_TCP;
}

// Holds either an entry found by Applications::Item or a new one from CreateAuthorizedApplication;
// the setters write straight to the COM object, and Add hands that same object to the list.
class Application : public FwAuthorizedApplication {
 public:
  explicit Application(INetFwAuthorizedApplication* pointer) : app_(pointer) {}
  // Borrowed: no reference is added, so the pointer is good only while this wrapper lives, and the
  // receiver must not release it.
  INetFwAuthorizedApplication* native() const { return app_.get(); }

  FwResult GetEnabled(bool* enabled) override {
    VARIANT_BOOL value = VARIANT_FALSE;
    return ReadFlag(app_->get_Enabled(&value), value, enabled);
  }
  FwResult SetProcessImageFileName(const std::wstring& path) override {
    Bstr text(path);
    // COM reads a null BSTR as an empty string, so without this check a failed allocation would be
    // passed on as an empty path.
    if (text.get() == nullptr) return E_OUTOFMEMORY;
    return app_->put_ProcessImageFileName(text.get());
  }
  FwResult SetName(const std::wstring& name) override {
    Bstr text(name);
    if (text.get() == nullptr) return E_OUTOFMEMORY;
    return app_->put_Name(text.get());
  }

 private:
  ComRef<INetFwAuthorizedApplication> app_;
};

class Applications : public FwAuthorizedApplications {
 public:
  explicit Applications(INetFwAuthorizedApplications* pointer) : apps_(pointer) {}

  FwResult Item(const std::wstring& path,
                std::unique_ptr<FwAuthorizedApplication>* application) override {
    Bstr text(path);
    if (text.get() == nullptr) return E_OUTOFMEMORY;
    INetFwAuthorizedApplication* pointer = nullptr;
    const HRESULT result = apps_->Item(text.get(), &pointer);
    return Wrap<Application>(result, pointer, application);
  }
  FwResult Add(FwAuthorizedApplication& application) override {
    // Only this file's Application carries a COM pointer. Another implementation of the interface
    // gives null here and is refused with E_INVALIDARG before any COM call.
    auto* ours = dynamic_cast<Application*>(&application);
    if (ours == nullptr) return E_INVALIDARG;
    // The wrapper keeps its own reference, so the caller still owns `application` after the call
    // and destroys it as usual.
    return apps_->Add(ours->native());
  }

 private:
  ComRef<INetFwAuthorizedApplications> apps_;
};

class Port : public FwOpenPort {
 public:
  explicit Port(INetFwOpenPort* pointer) : port_(pointer) {}
  INetFwOpenPort* native() const { return port_.get(); }

  FwResult GetEnabled(bool* enabled) override {
    VARIANT_BOOL value = VARIANT_FALSE;
    return ReadFlag(port_->get_Enabled(&value), value, enabled);
  }
  // The number goes through without a range check here; whatever put_Port answers is the result.
  FwResult SetPort(int32_t port) override { return port_->put_Port(port); }
  FwResult SetProtocol(FwProtocol protocol) override {
    return port_->put_Protocol(ToNative(protocol));
  }
  FwResult SetName(const std::wstring& name) override {
    Bstr text(name);
    if (text.get() == nullptr) return E_OUTOFMEMORY;
    return port_->put_Name(text.get());
  }

 private:
  ComRef<INetFwOpenPort> port_;
};

class Ports : public FwOpenPorts {
 public:
  explicit Ports(INetFwOpenPorts* pointer) : ports_(pointer) {}

  // Port and protocol together pick the entry: 80 over TCP and 80 over UDP are looked up
  // separately.
  FwResult Item(int32_t port, FwProtocol protocol,
                std::unique_ptr<FwOpenPort>* port_entry) override {
    INetFwOpenPort* pointer = nullptr;
    const HRESULT result = ports_->Item(port, ToNative(protocol), &pointer);
    return Wrap<Port>(result, pointer, port_entry);
  }
  FwResult Add(FwOpenPort& port_entry) override {
    // As in Applications::Add, an entry that isn't this file's Port has no COM object to hand
    // over.
    auto* ours = dynamic_cast<Port*>(&port_entry);
    if (ours == nullptr) return E_INVALIDARG;
    return ports_->Add(ours->native());
  }

 private:
  ComRef<INetFwOpenPorts> ports_;
};

// The wrappers are reached in a chain: Manager gives Policy, Policy gives Profile, and Profile
// gives the two lists. Each holds a reference of its own, so an outer one may be destroyed while
// an inner one is still in use.
class Profile : public FwProfile {
 public:
  explicit Profile(INetFwProfile* pointer) : profile_(pointer) {}

  FwResult GetFirewallEnabled(bool* enabled) override {
    VARIANT_BOOL value = VARIANT_FALSE;
    return ReadFlag(profile_->get_FirewallEnabled(&value), value, enabled);
  }
  FwResult GetAuthorizedApplications(
      std::unique_ptr<FwAuthorizedApplications>* applications) override {
    INetFwAuthorizedApplications* pointer = nullptr;
    const HRESULT result = profile_->get_AuthorizedApplications(&pointer);
    return Wrap<Applications>(result, pointer, applications);
  }
  FwResult GetGloballyOpenPorts(std::unique_ptr<FwOpenPorts>* ports) override {
    INetFwOpenPorts* pointer = nullptr;
    const HRESULT result = profile_->get_GloballyOpenPorts(&pointer);
    return Wrap<Ports>(result, pointer, ports);
  }

 private:
  ComRef<INetFwProfile> profile_;
};

class Policy : public FwPolicy {
 public:
  explicit Policy(INetFwPolicy* pointer) : policy_(pointer) {}

  FwResult GetCurrentProfile(std::unique_ptr<FwProfile>* profile) override {
    INetFwProfile* pointer = nullptr;
    const HRESULT result = policy_->get_CurrentProfile(&pointer);
    return Wrap<Profile>(result, pointer, profile);
  }

 private:
  ComRef<INetFwPolicy> policy_;
};

class Manager : public FwManager {
 public:
  explicit Manager(INetFwMgr* pointer) : manager_(pointer) {}

  FwResult GetLocalPolicy(std::unique_ptr<FwPolicy>* policy) override {
    INetFwPolicy* pointer = nullptr;
    const HRESULT result = manager_->get_LocalPolicy(&pointer);
    return Wrap<Policy>(result, pointer, policy);
  }

 private:
  ComRef<INetFwMgr> manager_;
};

}  // namespace

// S_FALSE, when the thread already has COM in this mode, is a success too; a thread set up as
// multithreaded gets RPC_E_CHANGED_MODE, a failure.
FwResult Win32FirewallApi::InitializeCom() {
  return CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
}

// Start of the chain that leads to the profile. COM must already be initialised on the calling
// thread, as by InitializeCom, or CoCreateInstance fails and `*manager` stays as it was.
FwResult Win32FirewallApi::CreateManager(std::unique_ptr<FwManager>* manager) {
  INetFwMgr* pointer = nullptr;
  const HRESULT result = CreateInProcess(CLSID_NetFwMgr, IID_INetFwMgr, &pointer);
  return Wrap<Manager>(result, pointer, manager);
}

// The new entry belongs to no list yet; what its setters write reaches the firewall's list only
// through Applications::Add.
FwResult Win32FirewallApi::CreateAuthorizedApplication(
    std::unique_ptr<FwAuthorizedApplication>* application) {
  INetFwAuthorizedApplication* pointer = nullptr;
  const HRESULT result =
      CreateInProcess(CLSID_NetFwAuthorizedApplication, IID_INetFwAuthorizedApplication, &pointer);
  return Wrap<Application>(result, pointer, application);
}

// The port counterpart: a free-standing entry, filled through its setters and listed by
// Ports::Add.
FwResult Win32FirewallApi::CreateOpenPort(std::unique_ptr<FwOpenPort>* port_entry) {
  INetFwOpenPort* pointer = nullptr;
  const HRESULT result = CreateInProcess(CLSID_NetFwOpenPort, IID_INetFwOpenPort, &pointer);
  return Wrap<Port>(result, pointer, port_entry);
}

}  // namespace tarvolin
