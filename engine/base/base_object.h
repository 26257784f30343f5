#pragma once

namespace morvat {

// Root class of the engine's own classes (other than the components).
class TMORVATBaseObject {
 public:
  TMORVATBaseObject() = default;
  TMORVATBaseObject(const TMORVATBaseObject&) = delete;
  TMORVATBaseObject& operator=(const TMORVATBaseObject&) = delete;
  virtual ~TMORVATBaseObject();
};

}  // namespace morvat
