#include "services/image.hpp"

#include <gtest/gtest.h>

using namespace corvantis;

namespace {

TEST(Image, ContentTypeByExtension) {
  struct Case {
    const char* path;
    std::optional<std::string> want;
  } cases[] = {
      {"/a/b.png", "image/png"}, {"/a/B.PNG", "image/png"}, {"x.JpEg", "image/jpeg"},   {"x.jpg", "image/jpeg"},
      {"/x.webp", "image/webp"}, {"/x.gif", "image/gif"},   {"/x.svg", std::nullopt},   {"/x.tif", std::nullopt},
      {"/x.heic", std::nullopt}, {"/a/.png", std::nullopt}, {"/a/noext", std::nullopt}, {"/a.png/b", std::nullopt},
      {"/x.\xff", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(image::mime_of(c.path), c.want) << c.path;
}

TEST(Image, KeyOfTheOwningAndActiveWorkspace) {
  auto ws = [](std::string id, std::optional<std::string> folder, std::optional<std::string> key) {
    settings::Workspace w;
    w.id = std::move(id);
    w.name = w.id;
    w.folder = std::move(folder);
    w.gemini_key = std::move(key);
    return w;
  };
  settings::State s;
  s.active = "act";
  s.workspaces = {ws("owner", "/srv/proj", "k-owner"), ws("act", std::nullopt, "k-active"),
                  ws("blank", "/srv/proj", "   ")};
  EXPECT_EQ(image::key_for(s, "/srv/proj/img/a.png"), "k-owner");
  EXPECT_EQ(image::key_for(s, "/srv/project/a.png"), "k-active");  // a sibling that shares letters
  s.workspaces.push_back(ws("act", "/srv/proj/", "k-both"));
  EXPECT_EQ(image::key_for(s, "/srv/proj/a.png"), "k-both");
  s.workspaces = {ws("a", std::nullopt, "k-a"), ws("b", std::nullopt, "k-b")};
  EXPECT_EQ(image::key_for(s, "/x.png"), "k-b");  // a tie: the later one
  s.workspaces = {ws("a", "/srv", " ")};
  EXPECT_EQ(image::key_for(s, "/srv/x.png"), std::nullopt);
}

}  // namespace
