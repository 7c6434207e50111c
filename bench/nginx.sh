# Sourced by the POSIX-shell bench scripts from the checkout's root.
# start_nginx ROOT: serves ROOT with nginx on a free loopback port, its configuration and logs
# in $WORK; sets PORT and NGINX_PID, which the caller's clean-up ends.
start_nginx() {
  nginx_exe=$(command -v nginx || echo /usr/sbin/nginx)
  PORT=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  cat >"$WORK/nginx.conf" <<CONF
daemon off;
master_process off;
pid $WORK/nginx.pid;
error_log $WORK/nginx-error.log;
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path $WORK/body;
  proxy_temp_path $WORK/proxy;
  fastcgi_temp_path $WORK/fastcgi;
  uwsgi_temp_path $WORK/uwsgi;
  scgi_temp_path $WORK/scgi;
  sendfile on;
  server { listen 127.0.0.1:$PORT; root $1; }
}
CONF
  "$nginx_exe" -c "$WORK/nginx.conf" -p "$WORK" &
  NGINX_PID=$!
  sleep 0.5
}
