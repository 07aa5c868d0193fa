#pragma once

#include <memory>
#include <string>

#include "server/endpoint.h"

namespace veltrix {

class PageDriver;

// The endpoints through which the add-in drives the application and the
// hosted page. They hold no state of their own and reach the application only
// through the PageDriver they are made with: the main page's window
// (showWindow) and its scripts; without a page (or with a null driver) they
// answer as an application without either.
// A page that lacks the page function, or does not answer in time, is no
// failure status: the scan and settings endpoints answer "bridge_missing",
// the status endpoint "available": false, the navigation success anyway.
// Handlers run on the server's event loop, any number at once.

// What every page endpoint holds: the main page, as it drives it.
class PageEndPoint : public IEndPoint {
 public:
  explicit PageEndPoint(std::shared_ptr<PageDriver> page) : page_(std::move(page)) {}

 protected:
  std::shared_ptr<PageDriver> page_;
};

// GET /api/app/:action. Its only action "openwindow" brings the main window
// forward (on the main thread).
class EPApp : public PageEndPoint {
 public:
  using PageEndPoint::PageEndPoint;
  EndPointType type() const override { return EndPointType::get; }
  std::string endPoint() const override { return "/api/app/:action"; }
  void registerOn(Router& routes, const std::shared_ptr<LocalServer>& server) override;
};

// POST /api/navigate {"url", "expansion", "settingsDirty"}.
class EPNavigate : public PageEndPoint {
 public:
  using PageEndPoint::PageEndPoint;
  EndPointType type() const override { return EndPointType::post; }
  std::string endPoint() const override { return "/api/navigate"; }
  void registerOn(Router& routes, const std::shared_ptr<LocalServer>& server) override;
};

// POST /api/scan/run {"trigger", "scope"}.
class EPScanRun : public PageEndPoint {
 public:
  using PageEndPoint::PageEndPoint;
  EndPointType type() const override { return EndPointType::post; }
  std::string endPoint() const override { return "/api/scan/run"; }
  void registerOn(Router& routes, const std::shared_ptr<LocalServer>& server) override;
};

// GET /api/scan/status.
class EPScanStatus : public PageEndPoint {
 public:
  using PageEndPoint::PageEndPoint;
  EndPointType type() const override { return EndPointType::get; }
  std::string endPoint() const override { return "/api/scan/status"; }
  void registerOn(Router& routes, const std::shared_ptr<LocalServer>& server) override;
};

// POST /api/settings/refresh; the body is not read.
class EPSettingsRefresh : public PageEndPoint {
 public:
  using PageEndPoint::PageEndPoint;
  EndPointType type() const override { return EndPointType::post; }
  std::string endPoint() const override { return "/api/settings/refresh"; }
  void registerOn(Router& routes, const std::shared_ptr<LocalServer>& server) override;
};

}  // namespace veltrix
