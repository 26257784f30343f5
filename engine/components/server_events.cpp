// The bridges of a server engine's notifications to its host: the engine
// manager's server hooks call the engine instance's handlers with the
// framework's strings, and the host's objects attached to sessions.

#include <memory>
#include <string>
#include <utility>

#include "engine/components/engine_events.h"
#include "engine/components/engine_text.h"
#include "engine/storage/server_hooks.h"

namespace morvat {

namespace {

// The host's object of a session, held for the session by the engine.
class TServerUserDataHolder final : public TMORVATBaseObject {
 public:
  explicit TServerUserDataHolder(std::unique_ptr<dataset::TObject> Object)
      : FObject(std::move(Object)) {}
  std::unique_ptr<dataset::TObject>& Object() { return FObject; }

 private:
  std::unique_ptr<dataset::TObject> FObject;
};

// The host's object that the engine holds for a session; null when there is
// none (or the engine holds something the components did not give it).
dataset::TObject* HostObject(TMORVATBaseObject* UserData) {
  auto* holder = dynamic_cast<TServerUserDataHolder*>(UserData);
  return holder != nullptr ? holder->Object().get() : nullptr;
}

}  // namespace

void TMORVATEngineEvents::InstallServerBridges() {
  TMORVATServerHooks& hooks = FManager.ServerHooks();
  Write(hooks.OnServerStart, TMORVATServerNotifyEvent([this] {
          if (const auto handler = OnServerStart(); handler && Calling()) handler(&FSender);
        }));
  Write(hooks.OnServerStop, TMORVATServerNotifyEvent([this] {
          if (const auto handler = OnServerStop(); handler && Calling()) handler(&FSender);
        }));
  Write(hooks.OnServerLogEvent,
        TMORVATServerLogEventEvent([this](const TMORVATLogRecord& LogRecord) {
          if (const auto handler = OnServerLogEvent(); handler && Calling())
            handler(&FSender, LogRecord);
        }));
  Write(hooks.OnServerLogCount, TMORVATServerLogCountEvent([this](std::int32_t& LogCount) {
          if (const auto handler = OnServerLogCount(); handler && Calling())
            handler(&FSender, LogCount);
        }));
  Write(hooks.OnServerLogRecord,
        TMORVATServerLogRecordEvent([this](std::int32_t Number, TMORVATLogRecord& LogRecord) {
          if (const auto handler = OnServerLogRecord(); handler && Calling())
            handler(&FSender, Number, LogRecord);
        }));
  Write(hooks.OnServerConnect,
        TMORVATServerConnectEvent([this](bool IsEncrypted, const std::string& ConnectAddress,
                                         TMORVATServerUserData& UserData) {
          const auto handler = OnServerConnect();
          if (!handler || !Calling()) return;
          std::unique_ptr<dataset::TObject> object;
          handler(&FSender, IsEncrypted, FrameworkText(ConnectAddress), object);
          if (object) UserData = std::make_unique<TServerUserDataHolder>(std::move(object));
        }));
  Write(hooks.OnServerReconnect,
        TMORVATServerReconnectEvent([this](bool IsEncrypted, const std::string& ConnectAddress,
                                           TMORVATBaseObject* UserData) {
          if (const auto handler = OnServerReconnect(); handler && Calling())
            handler(&FSender, IsEncrypted, FrameworkText(ConnectAddress), HostObject(UserData));
        }));
  Write(hooks.OnServerLogin,
        TMORVATServerLoginEvent([this](const std::string& UserName, TMORVATBaseObject* UserData) {
          if (const auto handler = OnServerLogin(); handler && Calling())
            handler(&FSender, FrameworkText(UserName), HostObject(UserData));
        }));
  Write(hooks.OnServerLogout, TMORVATServerLogoutEvent([this](TMORVATServerUserData& UserData) {
          const auto handler = OnServerLogout();
          if (!handler || !Calling()) return;
          auto* holder = dynamic_cast<TServerUserDataHolder*>(UserData.get());
          // Something the components did not attach is not the host's.
          if (UserData != nullptr && holder == nullptr) return;
          std::unique_ptr<dataset::TObject> object;
          if (holder != nullptr) object = std::move(holder->Object());
          // The handler may free the object, keep it or give another; what
          // it leaves is the session's again, also when it raises.
          struct TGiveBack {
            TMORVATServerUserData& UserData;
            std::unique_ptr<dataset::TObject>& Object;
            ~TGiveBack() {
              if (Object)
                UserData = std::make_unique<TServerUserDataHolder>(std::move(Object));
              else
                UserData.reset();
            }
          } giveBack{UserData, object};
          handler(&FSender, object);
        }));
  Write(hooks.OnServerDisconnect,
        TMORVATServerDisconnectEvent(
            [this](TMORVATBaseObject* UserData, const std::string& LastConnectAddress) {
              if (const auto handler = OnServerDisconnect(); handler && Calling())
                handler(&FSender, HostObject(UserData), FrameworkText(LastConnectAddress));
            }));
  Write(hooks.OnServerScheduledEvent,
        TMORVATServerScheduledEventEvent([this](const std::string& EventName, bool& Completed) {
          if (const auto handler = OnServerScheduledEvent(); handler && Calling())
            handler(&FSender, FrameworkText(EventName), Completed);
        }));
}

void TMORVATEngineEvents::RemoveServerBridges() {
  TMORVATServerHooks& hooks = FManager.ServerHooks();
  Write(hooks.OnServerStart, {});
  Write(hooks.OnServerStop, {});
  Write(hooks.OnServerLogEvent, {});
  Write(hooks.OnServerLogCount, {});
  Write(hooks.OnServerLogRecord, {});
  Write(hooks.OnServerConnect, {});
  Write(hooks.OnServerReconnect, {});
  Write(hooks.OnServerLogin, {});
  Write(hooks.OnServerLogout, {});
  Write(hooks.OnServerDisconnect, {});
  Write(hooks.OnServerScheduledEvent, {});
}

}  // namespace morvat
