// WendleWidget: a small undecorated window that shows today's budget, who is at work and what
// waits for the human, fetched from the Wendle program's bridge on this computer. It fetches,
// shows and waits (2 minutes while anything is going on, else 10), and shows the sleeping village
// when the program is not running.
//
//   WendleWidget [--size small|medium|large]
//   WendleWidget --render small|medium|large [--sample] --out file.png

#include "fetch.hpp"
#include "layout.hpp"

#include <curl/curl.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

namespace {

using namespace wendle;

struct Options {
  std::optional<Size> render;
  Size size = Size::medium;
  bool sample = false;
  std::string out;
};

int usage() {
  std::fprintf(stderr,
               "usage: WendleWidget [--size small|medium|large]\n"
               "       WendleWidget --render small|medium|large [--sample] --out file.png\n");
  return 2;
}

std::optional<Options> parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string(argv[++i]);
    };
    if (a == "--render" || a == "--size") {
      auto v = value();
      auto s = v ? size_named(*v) : std::nullopt;
      if (!s) return std::nullopt;
      if (a == "--render")
        o.render = s;
      else
        o.size = *s;
    } else if (a == "--sample") {
      o.sample = true;
    } else if (a == "--out") {
      auto v = value();
      if (!v) return std::nullopt;
      o.out = *v;
    } else {
      return std::nullopt;
    }
  }
  if (o.render && o.out.empty()) return std::nullopt;
  return o;
}

// ---- The window and its timeline ----

struct Widget {
  Size size = Size::medium;
  std::optional<Status> status;
  GtkWidget* area = nullptr;
};

void on_draw(GtkDrawingArea*, cairo_t* cr, int, int, gpointer data) {
  auto* w = static_cast<Widget*>(data);
  draw(cr, layout(w->status, w->size));
}

void fetch_then_wait(Widget* w);

struct Fetched {
  Widget* widget;
  std::optional<Status> status;
};

gboolean on_fetched(gpointer data) {
  std::unique_ptr<Fetched> f(static_cast<Fetched*>(data));
  f->widget->status = std::move(f->status);
  gtk_widget_queue_draw(f->widget->area);
  g_timeout_add_seconds(static_cast<guint>(reload_seconds(f->widget->status)),
                        [](gpointer d) -> gboolean {
                          fetch_then_wait(static_cast<Widget*>(d));
                          return G_SOURCE_REMOVE;
                        },
                        f->widget);
  return G_SOURCE_REMOVE;
}

// Fetches off the main loop, then shows the entry and sets the next fetch.
void fetch_then_wait(Widget* w) {
  std::thread([w] {
    auto status = fetch_status(bridge_port(data_home()));
    g_idle_add(on_fetched, new Fetched{w, std::move(status)});
  }).detach();
}

void on_activate(GtkApplication* app, gpointer data) {
  auto* w = static_cast<Widget*>(data);
  GtkWidget* window = gtk_application_window_new(app);
  gtk_window_set_title(GTK_WINDOW(window), "Wendle");
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
  w->area = gtk_drawing_area_new();
  gtk_drawing_area_set_content_width(GTK_DRAWING_AREA(w->area), width_of(w->size));
  gtk_drawing_area_set_content_height(GTK_DRAWING_AREA(w->area), height_of(w->size));
  gtk_drawing_area_set_draw_func(GTK_DRAWING_AREA(w->area), on_draw, w, nullptr);
  gtk_window_set_child(GTK_WINDOW(window), w->area);
  gtk_window_present(GTK_WINDOW(window));
  fetch_then_wait(w);
}

}  // namespace

int main(int argc, char** argv) {
  auto options = parse(argc, argv);
  if (!options) return usage();
  curl_global_init(CURL_GLOBAL_DEFAULT);

  if (options->render) {
    // A preview of the sample is drawn without any fetch.
    std::optional<Status> status = options->sample ? std::optional<Status>(Status::sample())
                                                   : fetch_status(bridge_port(data_home()));
    if (!render_png(layout(status, *options->render), options->out)) {
      std::fprintf(stderr, "WendleWidget: couldn't write %s\n", options->out.c_str());
      return 1;
    }
    return 0;
  }

  Widget widget;
  widget.size = options->size;
  GtkApplication* app = gtk_application_new("org.orvane.tolvet.desktop.village", G_APPLICATION_NON_UNIQUE);
  g_signal_connect(app, "activate", G_CALLBACK(on_activate), &widget);
  char* args[] = {argv[0], nullptr};
  const int rc = g_application_run(G_APPLICATION(app), 1, args);
  g_object_unref(app);
  return rc;
}
