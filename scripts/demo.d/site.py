#!/usr/bin/env python3
"""A stand-in for the service's web site on loopback: the launcher's news endpoint
in Spanish and English, and a plain page for everything else.

usage: site.py PORT
"""
import json
import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

NEWS = {
    "es": [
        {"date": "12 MAR 2025", "title": "Llega la temporada de la Ceniza",
         "summary": "Nuevas mazmorras en Vorsgard, un jefe de banda y recompensas de temporada.",
         "url": "/noticias/temporada-ceniza"},
        {"date": "05 MAR 2025", "title": "Mantenimiento programado", "summary": "", "url": "/noticias/mantenimiento"},
        {"date": "28 FEB 2025", "title": "Torneo de gremios", "summary": "", "url": "/noticias/torneo"},
        {"date": "20 FEB 2025", "title": "Noticia que no se muestra", "summary": "", "url": ""},
    ],
    "en": [
        {"date": "MAR 12 2025", "title": "The Season of Ash begins",
         "summary": "New dungeons in Vorsgard, a raid boss and season rewards.",
         "url": "/news/season-of-ash"},
        {"date": "MAR 05 2025", "title": "Scheduled maintenance", "summary": "", "url": "/news/maintenance"},
        {"date": "FEB 28 2025", "title": "Guild tournament", "summary": "", "url": "/news/tournament"},
        {"date": "FEB 20 2025", "title": "An item that is not shown", "summary": "", "url": ""},
    ],
}


class Site(BaseHTTPRequestHandler):
    def do_GET(self):
        url = urlsplit(self.path)
        if url.path == "/api/launcher/news":
            lang = parse_qs(url.query).get("lang", ["es"])[0]
            body = json.dumps(NEWS.get(lang, NEWS["es"])).encode()
            kind = "application/json"
        else:
            body = b"<!doctype html><title>Taldrenor</title><h1>Taldrenor</h1>"
            kind = "text/html; charset=utf-8"
        self.send_response(200)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


if __name__ == "__main__":
    ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), Site).serve_forever()
