#pragma once

#include <string>
#include <string_view>

#include "web/context.h"

namespace qvhub::frame {

// The secure path as it is stored: "\" as "/", "//" as "/" in one pass, then the
// trailing and the leading "/" cut.
std::string CleanSecurePath(std::string_view path);

void UpdateWebConfig(web::Context& c);
void UpdateSecurePath(web::Context& c);
void StartLoAuthLogin(web::Context& c);
void StopLoAuthLogin(web::Context& c);
void SetProductName(web::Context& c);
void CloseFileService(web::Context& c);
void OpenFileService(web::Context& c);

}  // namespace qvhub::frame
