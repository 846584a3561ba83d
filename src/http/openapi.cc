// The OpenAPI 3 document of the HTTP API, served in debug mode. Regenerate it beside the
// routes when a route or a record changes.
#include "http/debug.h"

namespace share::http {

// Describes what the handlers and the signature check answer, and nothing ties the two together at
// compile time. The 401 of the share routes comes from the signature check, before a handler runs.
// Only fission lists a 400, because its handler alone passes that status for a body it cannot
// decode; the share and report handlers answer the same failure with HTTP 200 and an error code in
// `status`. Operation errors are answered with 200 as well, so a client has to read `status` and
// cannot go by the HTTP code. "/metric" lists no signing headers, since the check lets it through.
std::string_view OpenAPIDocument() {
  // A raw literal: each byte up to the closing delimiter is served as it stands, so a C++ comment
  // placed inside would end up in the document and break the JSON. The backslashes before inner
  // quotes belong to JSON, not to C++, and must stay. LimitInfo serves two routes that fill it
  // differently: limit supplies `fs_limit` and leaves `awards` null, report supplies `awards` and
  // `use_limit` and has no `fs_limit`. That is why `awards` is nullable while `fs_limit` is merely
  // optional: LimitJSON writes null for the one and drops the key of the other when empty.
  static constexpr std::string_view kDoc = R"JSON({
 "openapi": "3.0.3",
 "info": {
  "title": "share service HTTP API",
  "version": "2",
  "description": "Every request is signed: X-SIGN = lower-case hex MD5 of X-MCH-ID + X-OPENID + X-REQ-ID + the merchant secret."
 },
 "paths": {
  "/share/v2/limit": {
   "get": {
    "summary": "the player's counters against the merchant's limits",
    "parameters": [
     {
      "$ref": "#/components/parameters/MchID"
     },
     {
      "$ref": "#/components/parameters/OpenID"
     },
     {
      "$ref": "#/components/parameters/ReqID"
     },
     {
      "$ref": "#/components/parameters/Sign"
     },
     {
      "name": "app_type",
      "in": "query",
      "required": false,
      "schema": {
       "type": "string"
      },
      "description": "app type"
     },
     {
      "name": "platform",
      "in": "query",
      "required": false,
      "schema": {
       "type": "integer",
       "format": "int32"
      },
      "description": "platform"
     },
     {
      "name": "vipvalue",
      "in": "query",
      "required": false,
      "schema": {
       "type": "integer",
       "format": "int32"
      },
      "description": "VIP value"
     },
     {
      "name": "replace_coin",
      "in": "query",
      "required": false,
      "schema": {
       "type": "string"
      },
      "description": "1: func tags say \"coin\" for \"money\""
     }
    ],
    "responses": {
     "200": {
      "description": "the envelope",
      "content": {
       "application/json": {
        "schema": {
         "$ref": "#/components/schemas/ResponseLimit"
        }
       }
      }
     },
     "401": {
      "description": "unsigned, wrong signature or unknown merchant",
      "content": {
       "application/json": {
        "schema": {
         "$ref": "#/components/schemas/ResponseCommonStatus"
        }
       }
      }
     }
    }
   }
  },
  "/share/v2/share": {
   "post": {
    "summary": "what to do now at a func tag, with the share material",
    "parameters": [
     {
      "$ref": "#/components/parameters/MchID"
     },
     {
      "$ref": "#/components/parameters/OpenID"
     },
     {
      "$ref": "#/components/parameters/ReqID"
     },
     {
      "$ref": "#/components/parameters/Sign"
     }
    ],
    "responses": {
     "200": {
      "description": "the envelope",
      "content": {
       "application/json": {
        "schema": {
         "$ref": "#/components/schemas/ResponseShareData"
        }
       }
      }
     },
     "401": {
      "description": "unsigned, wrong signature or unknown merchant",
      "content": {
       "application/json": {
        "schema": {
         "$ref": "#/components/schemas/ResponseCommonStatus"
        }
       }
      }
     }
    },
    "requestBody": {
     "required": true,
     "content": {
      "application/json": {
       "schema": {
        "$ref": "#/components/schemas/ArgShare"
       }
      }
     }
    }
   }
  },
  "/share/v2/report": {
   "post": {
    "summary": "report the outcome of a share or advert",
    "parameters": [
     {
      "$ref": "#/components/parameters/MchID"
     },
     {
      "$ref": "#/components/parameters/OpenID"
     },
     {
      "$ref": "#/components/parameters/ReqID"
     },
     {
      "$ref": "#/components/parameters/Sign"
     }
    ],
    "responses": {
     "200": {
      "description": "the envelope",
      "content": {
       "application/json": {
        "schema": {
         "$ref": "#/components/schemas/ResponseReport"
        }
       }
      }
     },
     "401": {
      "description": "unsigned, wrong signature or unknown merchant",
      "content": {
       "application/json": {
        "schema": {
         "$ref": "#/components/schemas/ResponseCommonStatus"
        }
       }
      }
     }
    },
    "requestBody": {
     "required": true,
     "content": {
      "application/json": {
       "schema": {
        "$ref": "#/components/schemas/ArgReport"
       }
      }
     }
    }
   }
  },
  "/share/v2/fission": {
   "post": {
    "summary": "record a user brought in by another player's share",
    "parameters": [
     {
      "$ref": "#/components/parameters/MchID"
     },
     {
      "$ref": "#/components/parameters/OpenID"
     },
     {
      "$ref": "#/components/parameters/ReqID"
     },
     {
      "$ref": "#/components/parameters/Sign"
     }
    ],
    "responses": {
     "200": {
      "description": "the envelope",
      "content": {
       "application/json": {
        "schema": {
         "$ref": "#/components/schemas/ResponseCommonStatus"
        }
       }
      }
     },
     "401": {
      "description": "unsigned, wrong signature or unknown merchant",
      "content": {
       "application/json": {
        "schema": {
         "$ref": "#/components/schemas/ResponseCommonStatus"
        }
       }
      }
     },
     "400": {
      "description": "undecodable body",
      "content": {
       "application/json": {
        "schema": {
         "$ref": "#/components/schemas/ResponseCommonStatus"
        }
       }
      }
     }
    },
    "requestBody": {
     "required": true,
     "content": {
      "application/json": {
       "schema": {
        "$ref": "#/components/schemas/ReqFission"
       }
      }
     }
    }
   }
  },
  "/metric": {
   "get": {
    "summary": "Prometheus metrics (text exposition format)",
    "responses": {
     "200": {
      "description": "metrics",
      "content": {
       "text/plain": {
        "schema": {
         "type": "string"
        }
       }
      }
     }
    }
   }
  }
 },
 "components": {
  "parameters": {
   "MchID": {
    "name": "X-MCH-ID",
    "in": "header",
    "required": true,
    "schema": {
     "type": "string"
    }
   },
   "OpenID": {
    "name": "X-OPENID",
    "in": "header",
    "required": true,
    "schema": {
     "type": "string"
    }
   },
   "ReqID": {
    "name": "X-REQ-ID",
    "in": "header",
    "required": true,
    "schema": {
     "type": "string"
    }
   },
   "Sign": {
    "name": "X-SIGN",
    "in": "header",
    "required": true,
    "schema": {
     "type": "string"
    }
   }
  },
  "schemas": {
   "ArgShare": {
    "type": "object",
    "properties": {
     "openid": {
      "type": "string"
     },
     "mch_id": {
      "type": "string"
     },
     "app_type": {
      "type": "string"
     },
     "req_id": {
      "type": "string"
     },
     "func": {
      "type": "string"
     },
     "app_id": {
      "type": "string"
     },
     "channel_id": {
      "type": "string"
     },
     "force_type": {
      "type": "string"
     },
     "platform": {
      "type": "integer",
      "format": "int32"
     },
     "region": {
      "type": "integer",
      "format": "int32"
     },
     "game_round": {
      "type": "integer",
      "format": "int32"
     },
     "device": {
      "type": "string"
     },
     "recharge_level": {
      "type": "integer",
      "format": "int32"
     },
     "custom": {
      "type": "string"
     },
     "force_method": {
      "type": "integer",
      "format": "int32"
     },
     "player_level": {
      "type": "integer",
      "format": "int32"
     },
     "client_ip": {
      "type": "string"
     },
     "regdate": {
      "type": "string"
     },
     "level": {
      "type": "integer",
      "format": "int32"
     },
     "gameid": {
      "type": "integer",
      "format": "int32"
     },
     "roomid": {
      "type": "integer",
      "format": "int32"
     },
     "wxid": {
      "type": "string"
     },
     "transmitargs": {
      "type": "string"
     },
     "replace_coin": {
      "type": "integer",
      "format": "int32"
     }
    }
   },
   "ArgReport": {
    "type": "object",
    "properties": {
     "openid": {
      "type": "string"
     },
     "mch_id": {
      "type": "string"
     },
     "req_id": {
      "type": "string"
     },
     "app_id": {
      "type": "string"
     },
     "channel_id": {
      "type": "string"
     },
     "result": {
      "type": "integer",
      "format": "int32"
     },
     "result_msg": {
      "type": "string"
     },
     "platform": {
      "type": "integer",
      "format": "int32"
     },
     "uuid": {
      "type": "string"
     },
     "gcount": {
      "type": "integer",
      "format": "int32"
     },
     "gameid": {
      "type": "integer",
      "format": "int32"
     },
     "roomid": {
      "type": "integer",
      "format": "int32"
     },
     "ts": {
      "type": "integer",
      "format": "int32"
     },
     "nonce": {
      "type": "string"
     },
     "userid": {
      "type": "integer",
      "format": "int32"
     },
     "region": {
      "type": "integer",
      "format": "int32"
     },
     "func": {
      "type": "string"
     },
     "type": {
      "type": "string"
     },
     "method": {
      "type": "integer",
      "format": "int32"
     },
     "material": {
      "type": "string"
     },
     "materialid": {
      "type": "integer",
      "format": "int32"
     },
     "wxid": {
      "type": "string"
     },
     "domain": {
      "type": "string"
     },
     "custom": {
      "type": "string"
     },
     "ad_platform": {
      "type": "string"
     },
     "ver": {
      "type": "integer",
      "format": "int32"
     },
     "is_system_share": {
      "type": "integer",
      "format": "int32"
     },
     "source": {
      "type": "string"
     },
     "regdate": {
      "type": "string"
     },
     "level": {
      "type": "integer",
      "format": "int32"
     },
     "devicecode": {
      "type": "string"
     },
     "forcetype": {
      "type": "string"
     },
     "forcemethod": {
      "type": "integer",
      "format": "int32"
     },
     "func_prop": {
      "type": "integer",
      "format": "int32"
     },
     "app_type": {
      "type": "string"
     },
     "vipvalue": {
      "type": "integer",
      "format": "int32"
     },
     "ingame": {
      "type": "integer",
      "format": "int32"
     },
     "roomlevel": {
      "type": "integer",
      "format": "int32"
     },
     "inrealgame": {
      "type": "integer",
      "format": "int32"
     },
     "replace_coin": {
      "type": "integer",
      "format": "int32"
     }
    }
   },
   "ReqFission": {
    "type": "object",
    "properties": {
     "appid": {
      "type": "string"
     },
     "channelid": {
      "type": "string"
     },
     "source": {
      "type": "string"
     },
     "fromopenid": {
      "type": "string"
     },
     "fromusersource": {
      "type": "string"
     },
     "fromappid": {
      "type": "string"
     },
     "fromchannelid": {
      "type": "string"
     },
     "func": {
      "type": "string"
     },
     "devicecode": {
      "type": "string"
     },
     "material": {
      "type": "string"
     },
     "apptype": {
      "type": "string"
     },
     "wxopenid": {
      "type": "string"
     },
     "unionid": {
      "type": "string"
     },
     "fromunionid": {
      "type": "string"
     },
     "userprop": {
      "type": "integer",
      "format": "int64"
     },
     "userid": {
      "type": "integer",
      "format": "int64"
     },
     "fromuserid": {
      "type": "integer",
      "format": "int64"
     },
     "gcount": {
      "type": "integer",
      "format": "int64"
     },
     "vvalue": {
      "type": "integer",
      "format": "int64"
     },
     "fromuserprop": {
      "type": "integer",
      "format": "int64"
     },
     "fromgcount": {
      "type": "integer",
      "format": "int64"
     },
     "fromvvalue": {
      "type": "integer",
      "format": "int64"
     },
     "region": {
      "type": "integer",
      "format": "int64"
     },
     "gameid": {
      "type": "integer",
      "format": "int64"
     },
     "roomid": {
      "type": "integer",
      "format": "int64"
     },
     "fromsharetime": {
      "type": "integer",
      "format": "int64"
     },
     "materialid": {
      "type": "integer",
      "format": "int64"
     },
     "replace_coin": {
      "type": "integer",
      "format": "int64"
     },
     "product_id": {
      "type": "integer",
      "format": "int32"
     },
     "uselimit": {
      "type": "integer",
      "format": "int32"
     },
     "method": {
      "type": "integer",
      "format": "int32"
     },
     "platformid": {
      "type": "integer",
      "format": "int32"
     }
    }
   },
   "LimitInfo": {
    "type": "object",
    "properties": {
     "share_limit": {
      "type": "integer",
      "format": "int32"
     },
     "share_a_limit": {
      "type": "integer",
      "format": "int32"
     },
     "ad_limit": {
      "type": "integer",
      "format": "int32"
     },
     "ad_a_limit": {
      "type": "integer",
      "format": "int32"
     },
     "ad_show_all": {
      "type": "integer",
      "format": "int32"
     },
     "share_show_all": {
      "type": "integer",
      "format": "int32"
     },
     "fusc": {
      "type": "integer",
      "format": "int32"
     },
     "use_limit": {
      "type": "integer",
      "format": "int32"
     },
     "awards": {
      "type": "object",
      "nullable": true,
      "additionalProperties": {
       "type": "integer",
       "format": "int64"
      }
     },
     "fs_limit": {
      "type": "object",
      "additionalProperties": {
       "type": "object",
       "properties": {
        "item": {
         "type": "array",
         "items": {
          "type": "integer",
          "format": "int32"
         },
         "description": "[daily limit, VIP daily limit]"
        }
       }
      }
     }
    }
   },
   "RespShareData": {
    "type": "object",
    "properties": {
     "type": {
      "type": "string"
     },
     "func": {
      "type": "string"
     },
     "material": {
      "type": "string"
     },
     "materialid": {
      "type": "integer",
      "format": "int32"
     },
     "wxid": {
      "type": "string"
     },
     "is_system_share": {
      "type": "integer",
      "format": "int32"
     },
     "domain": {
      "type": "string"
     },
     "title": {
      "type": "string"
     },
     "url": {
      "type": "string"
     },
     "image": {
      "type": "string"
     },
     "desc": {
      "type": "string"
     },
     "share_limit": {
      "type": "integer",
      "format": "int32"
     },
     "share_a_limit": {
      "type": "integer",
      "format": "int32"
     },
     "ad_limit": {
      "type": "integer",
      "format": "int32"
     },
     "ad_a_limit": {
      "type": "integer",
      "format": "int32"
     },
     "use_limit": {
      "type": "integer",
      "format": "int32"
     },
     "ad_show_all": {
      "type": "integer",
      "format": "int32"
     },
     "share_show_all": {
      "type": "integer",
      "format": "int32"
     },
     "fusc": {
      "type": "integer",
      "format": "int32"
     },
     "uuid": {
      "type": "string"
     },
     "method": {
      "type": "integer",
      "format": "int32"
     },
     "transmitargs": {
      "type": "string"
     },
     "needreport": {
      "type": "integer",
      "format": "int32"
     },
     "syncreport": {
      "type": "integer",
      "format": "int32"
     }
    }
   },
   "ResponseCommonStatus": {
    "type": "object",
    "properties": {
     "status": {
      "type": "integer",
      "format": "int32",
      "description": "0 on success, else an error code"
     },
     "msg": {
      "type": "string"
     }
    },
    "required": [
     "status",
     "msg"
    ]
   },
   "ResponseLimit": {
    "type": "object",
    "properties": {
     "status": {
      "type": "integer",
      "format": "int32",
      "description": "0 on success, else an error code"
     },
     "msg": {
      "type": "string"
     },
     "data": {
      "$ref": "#/components/schemas/LimitInfo"
     }
    },
    "required": [
     "status",
     "msg"
    ]
   },
   "ResponseReport": {
    "type": "object",
    "properties": {
     "status": {
      "type": "integer",
      "format": "int32",
      "description": "0 on success, else an error code"
     },
     "msg": {
      "type": "string"
     },
     "data": {
      "$ref": "#/components/schemas/LimitInfo"
     }
    },
    "required": [
     "status",
     "msg"
    ]
   },
   "ResponseShareData": {
    "type": "object",
    "properties": {
     "status": {
      "type": "integer",
      "format": "int32",
      "description": "0 on success, else an error code"
     },
     "msg": {
      "type": "string"
     },
     "data": {
      "$ref": "#/components/schemas/RespShareData"
     }
    },
    "required": [
     "status",
     "msg"
    ]
   }
  }
 }
})JSON";
  // The literal has static storage, so the view stays valid after the return and for the rest of
  // the program; callers need neither copy nor free it. In the envelope schemas above, `data` is
  // left out of the required members because an answer that reports an error is built from a code
  // and a text alone. The property names of RespShareData are the keys ShareDataJSON writes, not
  // the names of the reply's fields: `desc` is filled from `text`, and `fusc` from
  // `fission_user_share_count`. `replace_coin` is a string on the limit route, where the query is
  // compared with "1", and an integer in the request bodies.
  return kDoc;
}

// A small page that draws itself in the browser from the OpenAPI document, so a route added there
// shows up without a change here. It fetches "doc.json" by a relative address, so the document
// must be served beside the page under that name. Each path and method becomes a heading with its
// summary, and a request body becomes a table of property names and types. Query parameters,
// headers and responses are not drawn; for those the reader follows the link to the document.
std::string_view SwaggerPage() {
  // For POST "/share/v2/share" the script takes the body's reference
  // "#/components/schemas/ArgShare", keeps the part after the last slash, "ArgShare", and lists
  // that schema's properties, with rows such as `openid` and string. GET "/share/v2/limit" has no
  // request body, so it gets no table. The script counts on some habits of the document: each key
  // under a path is an HTTP method, a request body has an "application/json" entry, and its schema
  // is a reference, since an inline one gets no table. A property without a `type` of its own
  // would show as "undefined". Summaries and the description are inserted as HTML, not as plain
  // text.
  static constexpr std::string_view kPage = R"HTML(<!doctype html><html><head><meta charset="utf-8"><title>share service HTTP API</title>
<style>body{font:14px sans-serif;margin:2em}code{background:#eee;padding:0 3px}h2{margin-top:1.5em}td{padding:2px 8px;vertical-align:top}</style></head>
<body><h1>share service HTTP API</h1><p>The OpenAPI 3 document: <a href="doc.json">doc.json</a>.</p><div id="api"></div>
<script>
fetch("doc.json").then(r=>r.json()).then(d=>{const el=document.getElementById("api");
el.insertAdjacentHTML("beforeend","<p>"+d.info.description+"</p>");
for(const [p,ops] of Object.entries(d.paths)) for(const [m,o] of Object.entries(ops)){
 let h="<h2><code>"+m.toUpperCase()+" "+p+"</code></h2><p>"+o.summary+"</p>";
 const b=o.requestBody&&o.requestBody.content["application/json"].schema.$ref;
 if(b){const n=b.split("/").pop();h+="<p>body: "+n+"</p><table>";for(const [k,v] of Object.entries(d.components.schemas[n].properties))h+="<tr><td><code>"+k+"</code></td><td>"+v.type+"</td></tr>";h+="</table>";}
 el.insertAdjacentHTML("beforeend",h);}});
</script></body></html>)HTML";
  // As with the document, this is a view of static storage: the page is the same for each request,
  // and what changes with the API comes from the document it fetches.
  return kPage;
}

}  // namespace share::http
